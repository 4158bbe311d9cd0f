// Statement lines of the bench's company, shared by the builder (Node) and the
// page's "Confirm all" runs: payee names of letters only, so they read back
// as written, and rows waiting in review two per payee, dated this month.
(() => {
  const pad = (n) => String(n).padStart(2, '0');
  const ymd = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  const word = (k) => {
    let s = '';
    do {
      s += String.fromCharCode(65 + (k % 26));
      k = Math.floor(k / 26);
    } while (k > 0);
    return s;
  };
  const filedPayee = (k) => `VENDOR ${word(k)} SUPPLY`;
  const waitingPayee = (k) => `SHOP ${word(k + 7)} TRADING`;
  /** Two rows per payee for payees [0, payees); `batch` keeps repeated runs apart. */
  const waitingLines = (payees, batch = 0) => {
    const today = new Date();
    const out = [];
    for (let k = 0; k < payees; k++)
      for (let n = 0; n < 2; n++) {
        const d = new Date(today.getFullYear(), today.getMonth(), 1 + ((k + n) % today.getDate()));
        out.push({ date: ymd(d), text: `${waitingPayee(k)} ${batch}-${n}`, amount: `-${(k % 90) + 10 + (batch % 1000)}.${pad(n)}` });
      }
    return out;
  };
  const statementText = (lines) =>
    ['Date,Description,Amount', ...lines.map((l) => `${l.date},${l.text},${l.amount}`), ''].join('\n');
  globalThis.__benchLines = { ymd, pad, filedPayee, waitingPayee, waitingLines, statementText };
})();
