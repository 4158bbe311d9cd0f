// Put into the page before it loads (Chromium and the desktop window alike):
// counts the page's commands in flight and measures a click from the moment
// it is made to the settled drawing: nothing in flight and the second
// animation frame after the last answer.
(() => {
  const b = { inflight: 0, started: 0, activity: 0 };
  window.__bench = b;
  const track = (p) => {
    b.inflight += 1;
    b.started += 1;
    b.activity += 1;
    const done = () => {
      b.inflight -= 1;
      b.activity += 1;
    };
    p.then(done, done);
    return p;
  };
  const f = window.fetch;
  window.fetch = (...a) => track(f(...a));
  // The window's bridge: the handler object may be made afresh on each
  // reading, so its prototype's postMessage is wrapped, once.
  const wrapBridge = () => {
    const h = window.webkit?.messageHandlers?.tlw;
    if (!h) return false;
    const proto = Object.getPrototypeOf(h);
    if (!proto.__wrapped) {
      const post = proto.postMessage;
      // The status item's refresh is not the page's: the page never waits
      // for it and draws nothing when it answers.
      proto.postMessage = function (m) {
        return m && m.cmd === 'refresh_status' ? post.call(this, m) : track(post.call(this, m));
      };
      proto.__wrapped = true;
    }
    return window.webkit.messageHandlers.tlw.__wrapped === true;
  };
  wrapBridge();
  b.wrapBridge = wrapBridge;

  /** Runs act() and answers the milliseconds until the drawing settles. */
  b.measure = (act, expectRequest = true) =>
    new Promise((resolve) => {
      const before = b.started;
      const t0 = performance.now();
      act();
      let seen = b.activity;
      let quiet = 0;
      let ticks = 0;
      const tick = () => {
        ticks += 1;
        const busy = b.inflight > 0 || b.activity !== seen || (expectRequest && b.started === before);
        seen = b.activity;
        quiet = busy ? 0 : quiet + 1;
        if (quiet >= 1 && ticks >= 2) resolve(performance.now() - t0);
        else if (performance.now() - t0 > 30000) resolve(-1);
        else requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
})();
