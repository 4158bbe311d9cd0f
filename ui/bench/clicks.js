// The bench's clicks, run inside the page (Chromium and the desktop window
// alike) after settle.js: each answers the milliseconds from the click to the
// settled drawing, or a text saying why it could not be made.
(() => {
  const b = window.__bench;
  const q = (sel, root = document) => root.querySelector(sel);
  const byText = (sel, re) => [...document.querySelectorAll(sel)].find((e) => re.test(e.textContent.trim()));
  const setField = (el, value) => {
    const proto = el.tagName === 'SELECT' ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
    el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }));
  };
  const frames = (n) => new Promise((r) => (n <= 0 ? r() : requestAnimationFrame(() => frames(n - 1).then(r))));
  const wait = async (fn, ms = 20000) => {
    const end = performance.now() + ms;
    for (;;) {
      const v = fn();
      if (v) return v;
      if (performance.now() > end) return null;
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  // Waits until nothing is in flight for a while (a screen's own loading).
  const idle = async () => {
    await wait(() => b.inflight === 0);
    await new Promise((r) => setTimeout(r, 150));
    await wait(() => b.inflight === 0);
    await frames(2);
  };
  // Measures a click made at a user's pace (--pause): that long after the
  // last one settled, not at once, so whatever the browser keeps warm
  // between drawings has gone as it has between a person's clicks.
  const timed = async (act, expectRequest) => {
    await new Promise((r) => setTimeout(r, window.__benchPause || 0));
    return b.measure(act, expectRequest);
  };
  const navButton = (label) => byText('.nav button', new RegExp('^' + label));
  const tabButton = (label) => byText('[role=tab]', new RegExp('^' + label));
  const firstRowButton = (re) => byText('table.txns tbody button', re);

  const clicks = {
    nav: async (label) => {
      const el = navButton(label);
      if (!el) return 'no nav ' + label;
      return timed(() => el.click());
    },
    tab: async (label) => {
      const el = tabButton(label);
      if (!el) return 'no tab ' + label;
      return timed(() => el.click());
    },
    account: async (name) => {
      const sel = q('select[aria-label="Filter by account"]');
      if (!sel) return 'no filter';
      const opt = [...sel.options].find((o) => (name === '' ? o.value === '' : o.textContent.startsWith(name)));
      if (!opt) return 'no account ' + name;
      return timed(() => setField(sel, opt.value));
    },
    search: async (text) => {
      const el = q('input[type=search]');
      if (!el) return 'no search';
      return timed(() => setField(el, text));
    },
    pickerOpen: async () => {
      const el = await wait(() => q('table.txns tbody .picker-btn:not([disabled])'), 3000);
      if (!el) return 'no picker';
      return timed(() => el.click(), false);
    },
    pick: async () => {
      const el = await wait(() => q('.picker-pop .picker-item'), 3000);
      if (!el) return 'no list';
      return timed(() => el.click());
    },
    button: async (re) => {
      const el = await wait(
        () =>
          [...document.querySelectorAll('table.txns tbody button:not([disabled])')].find((e) =>
            re.test((e.getAttribute('aria-label') || e.textContent).trim()),
          ),
        3000,
      );
      if (!el) return 'no button ' + re;
      return timed(() => el.click());
    },
    confirmAll: async () => {
      const el = await wait(() => byText('.toolbar button:not([disabled])', /^Confirm all/), 3000);
      if (!el) return 'no Confirm all: ' + (q('.toolbar')?.innerText ?? '').replace(/\s+/g, ' ').slice(-40);
      return timed(() => el.click());
    },
  };
  // A command straight to the program, past the page: the bridge inside the
  // window, the development server outside it.
  const command = async (cmd, args) => {
    const h = window.webkit?.messageHandlers?.tlw;
    const reply = h ?
        JSON.parse(String(await h.postMessage({cmd: 'api', payload: JSON.stringify({cmd, args})}))) :
        await (await fetch('/api/' + cmd, {
          method: 'POST',
          headers: {
            'Content-Type': 'application/json',
            Authorization: 'Bearer ' + window.__benchToken
          },
          body: JSON.stringify(args),
        })).json();
    if ('error' in reply) throw new Error(cmd + ': ' + reply.error);
    return reply.ok;
  };

  const median = (xs) => {
    const v = xs.filter((x) => typeof x === 'number' && x >= 0).sort((a, b) => a - b);
    return v.length ? Math.round(v[Math.floor(v.length / 2)]) : null;
  };

  /** Every click of the bench, `runs` times each; answers {click: {median, runs}} and the table's size. */
  const scenario = async (runs, company, checking) => {
    const out = {};
    // Progress, for a driver that can't see the answer until the end.
    window.__benchLog ??= [];
    const note = (name, v) => {
      window.__benchLog.push(name + ': ' + (typeof v === 'number' ? Math.round(v) : v));
      (out[name] ??= { runs: [] }).runs.push(typeof v === 'number' ? Math.round(v) : v);
    };
    const settle = async (name, v) => {
      note(name, v);
      await idle();
    };
    const show = async (label) => {
      navButton(label)?.click();
      await idle();
    };
    const sizes = {};
    const L = globalThis.__benchLines;
    // Fresh rows with suggestions at the top of To review; batches of a kept
    // company differ from one bench run to the next.
    let batch = 1 + (Math.floor(Date.now() / 1000) % 50) * 20;
    const fresh = async () => {
      await command('import.commit', { company, account_id: checking, text: L.statementText(L.waitingLines(150, batch++)) });
      await show('Home');
      await show('Transactions');
    };
    await idle();
    for (let i = 0; i < runs; i++) {
      await show('Home');
      await settle('switch to Transactions (To review)', await clicks.nav('Transactions'));
    }
    sizes.review = { rows: document.querySelectorAll('table.txns tbody tr').length, elements: document.querySelectorAll('.main *').length };
    for (let i = 0; i < runs; i++) {
      await settle('tab: All', await clicks.tab('All'));
      if (i === 0) sizes.all = { rows: document.querySelectorAll('table.txns tbody tr').length, elements: document.querySelectorAll('.main *').length };
      await settle('tab: To review', await clicks.tab('To review'));
    }
    for (let i = 0; i < runs; i++) {
      await settle('account filter: one account', await clicks.account('Visa'));
      await settle('account filter: all accounts', await clicks.account(''));
    }
    for (let i = 0; i < runs; i++) {
      await settle('search typed (with the 200 ms pause)', await clicks.search('SHOP K'));
      await settle('search cleared', await clicks.search(''));
    }
    await fresh();
    for (let i = 0; i < runs; i++) {
      await settle('category picker opens', await clicks.pickerOpen());
      await settle('filing one row with the picker', await clicks.pick());
    }
    await fresh();
    for (let i = 0; i < runs; i++) await settle('Looks right', await clicks.button(/^Looks right$/));
    for (let i = 0; i < runs; i++) await settle('exclude', await clicks.button(/^Exclude /));
    await settle('tab: Excluded', await clicks.tab('Excluded'));
    for (let i = 0; i < runs; i++) await settle('restore', await clicks.button(/^Restore$/));
    await settle('tab: To review (from Excluded)', await clicks.tab('To review'));
    for (let i = 0; i < runs; i++) {
      await fresh();
      await settle('Confirm all', await clicks.confirmAll());
    }
    for (const label of ['Home', 'Invoices', 'Reports', 'Ask', 'Bank accounts', 'Categories', 'Settings']) {
      for (let i = 0; i < runs; i++) {
        await show(label === 'Home' ? 'Transactions' : 'Home');
        await settle('switch to ' + label, await clicks.nav(label));
      }
    }
    for (const v of Object.values(out)) v.median = median(v.runs);
    return { clicks: out, sizes };
  };

  /** Each loading command alone, timed from the page: where a click's time goes. */
  const commands = async (company) => {
    const out = {};
    const list = [
      ['txns.list all', 'txns.list', { company, status: 'all', limit: 1000 }],
      ['txns.list review', 'txns.list', { company, status: 'review', limit: 1000 }],
      ['accounts.list', 'accounts.list', { company }],
      ['bank.list', 'bank.list', { company }],
      ['txns.counts', 'txns.counts', { company }],
      ['dashboard', 'dashboard', { company }],
      ['close.status', 'close.status', { company }],
      ['check.run', 'check.run', { company }],
    ];
    for (let k = 0; k < 3; k++)
      for (const [name, cmd, args] of list) {
        const t = performance.now();
        await command(cmd, args);
        (out[name] ??= []).push(Math.round(performance.now() - t));
      }
    return out;
  };

  window.__clicks = { clicks, idle, scenario, command, commands };
})();
