import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { BankAccount } from '../../src/screens/bankText';
import type { Question } from '../../src/api';
import { ImportStatementDialog, type Preview } from '../../src/screens/ImportDialog';

// Outside the shell every command is a POST to /api/<cmd>; the stub answers
// import.preview with the preview under test and records every request.
let sent: { cmd: string; args: Record<string, unknown> }[] = [];
let preview: Preview;

beforeEach(() => {
  sent = [];
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    const args = JSON.parse(String(init.body));
    sent.push({ cmd: url.replace('/api/', ''), args });
    const mapping = args.mapping ?? preview.mapping;
    return { json: async () => ({ ok: { ...preview, mapping } }) } as Response;
  });
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const bank = (id: number, subtype: string): BankAccount => ({
  id,
  name: 'Account ' + id,
  subtype,
  institution: '',
  last4: '',
  balance: 0,
  last_sync: null,
  linked: false,
  txn_count: 0,
  review_count: 0,
});
const banks = [bank(1, 'checking'), bank(2, 'credit_card')];

const debitCredit: Preview = {
  format: 'csv',
  headers: ['Date', 'Details', 'Debit', ''],
  mapping: { header_row: 0, date: 0, description: 1, debit: 2, credit: 3 },
  rows: [
    { date: '2026-03-02', description: 'Coffee', amount: 450 },
    { date: '2026-03-03', description: 'Refund', amount: -1200 },
  ],
  skipped: 1,
  negative_share: 0.2,
  date_from: '2026-03-02',
  date_to: '2026-03-03',
  total: 9,
};

function file(text: string, size?: number): File {
  const f = new File([text], 'card.csv', { type: 'text/csv' });
  if (size !== undefined) Object.defineProperty(f, 'size', { value: size });
  return f;
}

async function choose(f: File) {
  await act(async () => {
    fireEvent.change(screen.getByLabelText('File (CSV, OFX or QFX)'), { target: { files: [f] } });
  });
}

describe('ImportStatementDialog', () => {
  it('refuses a file over 20 MB before reading it and asks nothing', async () => {
    render(<ImportStatementDialog company="c" banks={banks} onClose={() => {}} onDone={() => {}} />);
    await choose(file('Date,Amount\n', 20_971_521));
    expect(screen.getByRole('alert').textContent).toBe('That file is too large (over 20 MB).');
    expect(sent).toEqual([]);
    expect(screen.getByRole('button', { name: 'Import' })).toHaveProperty('disabled', true);
  });

  it('asks for no preview of an empty file', async () => {
    render(<ImportStatementDialog company="c" banks={banks} onClose={() => {}} onDone={() => {}} />);
    await choose(file(''));
    expect(sent).toEqual([]);
    expect(screen.getByRole('button', { name: 'Import' })).toHaveProperty('disabled', true);
  });

  it('previews a card file with its detected columns, flips it, and sends a cleared column as null', async () => {
    preview = debitCredit;
    const onDone = vi.fn();
    render(<ImportStatementDialog company="c" banks={banks} initial={2} onClose={() => {}} onDone={onDone} />);
    await choose(file('Date,Details,Debit,\n2026-03-02,Coffee,4.50,\n'));
    await screen.findByRole('button', { name: 'Import 9 transactions' });

    // The first preview has no mapping; the detected one is then sent back.
    expect(sent.map((s) => s.args.mapping)).toEqual([null, debitCredit.mapping]);
    expect(screen.queryByLabelText('Amount column')).toBeNull();
    expect(screen.getByLabelText('Money out column')).toBeTruthy();
    const moneyIn = screen.getByLabelText('Money in column') as HTMLSelectElement;
    expect([...moneyIn.options].map((o) => o.text)).toEqual(['—', 'Date', 'Details', 'Debit', 'Column 4']);
    expect(screen.getByText(/rows skipped/).textContent).toContain(' · 1 rows skipped (no date or amount)');
    expect(screen.getByText(/Showing/).textContent).toContain(' Showing 2 of 9.');

    // A card file with few negative amounts opens flipped; the rows show it at once.
    const flip = screen.getByRole('checkbox', { name: /Flip them/ }) as HTMLInputElement;
    expect(flip.checked).toBe(true);
    expect(screen.getByText('−$4.50')).toBeTruthy();
    fireEvent.click(flip);
    expect(screen.getByText('+$4.50')).toBeTruthy();
    const previews = sent.length;

    fireEvent.change(moneyIn, { target: { value: '' } });
    await waitFor(() => expect(sent.length).toBe(previews + 1));
    expect(sent[sent.length - 1].args.mapping).toEqual({ ...debitCredit.mapping, credit: null });

    fireEvent.click(screen.getByRole('button', { name: 'Import 9 transactions' }));
    await waitFor(() => expect(onDone).toHaveBeenCalled());
    const commit = sent[sent.length - 1];
    expect(commit.cmd).toBe('import.commit');
    expect(commit.args).toMatchObject({ account_id: 2, flip: false, mapping: { credit: null } });
  });

  it('leaves a checking account unflipped for the same file', async () => {
    preview = debitCredit;
    render(<ImportStatementDialog company="c" banks={banks} onClose={() => {}} onDone={() => {}} />);
    await choose(file('x'));
    await screen.findByRole('button', { name: 'Import 9 transactions' });
    expect((screen.getByRole('checkbox', { name: /Flip them/ }) as HTMLInputElement).checked).toBe(false);
  });

  it('leaves a card OFX unflipped: its signs are fixed by the format', async () => {
    preview = { ...debitCredit, format: 'ofx', headers: [], mapping: { header_row: 0 } };
    render(<ImportStatementDialog company="c" banks={banks} initial={2} onClose={() => {}} onDone={() => {}} />);
    await choose(file('<OFX>'));
    await screen.findByRole('button', { name: 'Import 9 transactions' });
    const flip = screen.getByRole('checkbox', { name: /Flip them/ }) as HTMLInputElement;
    expect(flip.checked).toBe(false);
    expect(screen.getByText('+$4.50')).toBeTruthy();
  });

  it('names the chosen file beside its field, also one that is refused', async () => {
    preview = debitCredit;
    render(<ImportStatementDialog company="c" banks={banks} initial={2} onClose={() => {}} onDone={() => {}} />);
    const field = screen.getByLabelText('File (CSV, OFX or QFX)');
    const named = () => document.getElementById(field.getAttribute('aria-describedby') ?? '')?.textContent;
    expect(named()).toBe('No file chosen');
    await choose(file('Date,Details,Debit,\n2026-03-02,Coffee,4.50,\n'));
    await screen.findByRole('button', { name: 'Import 9 transactions' });
    expect(named()).toBe('card.csv');
    const big = new File(['x'], 'huge.csv', { type: 'text/csv' });
    Object.defineProperty(big, 'size', { value: 20_971_521 });
    await choose(big);
    expect(named()).toBe('huge.csv');
  });

  it('a preview that finds no rows offers nothing to import', async () => {
    preview = debitCredit;
    render(<ImportStatementDialog company="c" banks={banks} initial={2} onClose={() => {}} onDone={() => {}} />);
    await choose(file('Date,Details,Debit,\n2026-03-02,Coffee,4.50,\n'));
    await screen.findByRole('button', { name: 'Import 9 transactions' });
    // With no money column left, the command layer finds no rows.
    preview = { ...debitCredit, rows: [], total: 0, skipped: 10, date_from: null, date_to: null };
    await act(async () => fireEvent.change(screen.getByLabelText('Money out column'), { target: { value: '' } }));
    await waitFor(() => expect(screen.getByText(/: 0 transactions/)).toBeTruthy());
    expect(screen.getByRole('button', { name: 'Import' })).toHaveProperty('disabled', true);
    expect(screen.queryByRole('button', { name: /^Import \d/ })).toBeNull();
  });

  it('reads a file that is not UTF-8 in the charset it declares, else as Windows-1252', async () => {
    preview = debitCredit;
    render(<ImportStatementDialog company="c" banks={banks} onClose={() => {}} onDone={() => {}} />);
    const latin = Uint8Array.from([...'2025-01-02,Caf\xE9 M\xE9tro,-1\n'].map((c) => c.charCodeAt(0)));
    await choose(new File([latin], 'card.csv', { type: 'text/csv' }));
    await screen.findByRole('button', { name: 'Import 9 transactions' });
    expect(sent[0].args.text).toBe('2025-01-02,Café Métro,-1\n');
  });

  it('previews for the chosen account, and again when another is chosen', async () => {
    preview = debitCredit;
    render(<ImportStatementDialog company="c" banks={banks} onClose={() => {}} onDone={() => {}} />);
    await choose(file('x'));
    await screen.findByRole('button', { name: 'Import 9 transactions' });
    expect(sent.every((s) => s.args.account_id === 1)).toBe(true);
    const previews = sent.length;
    fireEvent.change(screen.getByLabelText('Into account'), { target: { value: '2' } });
    await waitFor(() => expect(sent.length).toBe(previews + 1));
    expect(sent[sent.length - 1].args).toMatchObject({ account_id: 2, mapping: debitCredit.mapping });
    expect((screen.getByRole('checkbox', { name: /Flip them/ }) as HTMLInputElement).checked).toBe(false);
  });
});

describe('ImportStatementDialog with answers that arrive late', () => {
  // Each file's preview: its own detected columns and share of negative amounts.
  const perFile: Record<string, Preview> = {
    FIRST: { ...debitCredit, headers: ['Date', 'Details', 'Debit', 'Credit'], negative_share: 0.1, total: 4 },
    SECOND: {
      ...debitCredit,
      headers: ['When', 'Amount', 'What'],
      mapping: { header_row: 0, date: 0, description: 2, amount: 1 },
      negative_share: 0.9,
      total: 6,
    },
  };
  let hold: ((text: string) => Promise<void>) | null;

  beforeEach(() => {
    hold = null;
    vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
      const args = JSON.parse(String(init.body));
      const cmd = url.replace('/api/', '');
      sent.push({ cmd, args });
      if (cmd === 'import.commit') return { json: async () => ({ ok: { added: 1, skipped: 0, to_review: 0 } }) } as Response;
      if (hold) await hold(args.text);
      const p = perFile[args.text];
      if (args.mapping && args.mapping.date === 2) return { json: async () => ({ error: 'Column 3 holds no dates.' }) } as Response;
      return { json: async () => ({ ok: { ...p, mapping: args.mapping ?? p.mapping } }) } as Response;
    });
  });

  function slowFile(text: string) {
    const f = new File([text], text.toLowerCase() + '.csv', { type: 'text/csv' });
    let release!: () => void;
    const read = new Promise<string>((r) => (release = () => r(text)));
    Object.defineProperty(f, 'text', { value: () => read });
    Object.defineProperty(f, 'arrayBuffer', { value: () => read.then((t) => new TextEncoder().encode(t).buffer) });
    return { f, release };
  }

  it('a second file is previewed and imported with its own columns and signs, never the first file’s', async () => {
    const onDone = vi.fn();
    render(<ImportStatementDialog company="c" banks={banks} initial={2} onClose={() => {}} onDone={onDone} />);
    await choose(file('FIRST'));
    await screen.findByRole('button', { name: 'Import 4 transactions' });
    expect((screen.getByRole('checkbox', { name: /Flip them/ }) as HTMLInputElement).checked).toBe(true);

    // The second file is still being read while anything asked about the first may answer.
    const second = slowFile('SECOND');
    await choose(second.f);
    await act(async () => {});
    await act(async () => second.release());
    await screen.findByRole('button', { name: 'Import 6 transactions' });
    expect(screen.getByLabelText('Amount column')).toBeTruthy();
    expect((screen.getByRole('checkbox', { name: /Flip them/ }) as HTMLInputElement).checked).toBe(false);

    fireEvent.click(screen.getByRole('button', { name: 'Import 6 transactions' }));
    await waitFor(() => expect(onDone).toHaveBeenCalled());
    expect(sent[sent.length - 1].args).toMatchObject({ text: 'SECOND', flip: false, mapping: perFile.SECOND.mapping });
  });

  it('an older file read that ends last is dropped', async () => {
    render(<ImportStatementDialog company="c" banks={banks} initial={2} onClose={() => {}} onDone={() => {}} />);
    const first = slowFile('FIRST');
    await choose(first.f);
    await choose(file('SECOND'));
    await screen.findByRole('button', { name: 'Import 6 transactions' });
    await act(async () => first.release());
    expect(screen.getByRole('button', { name: 'Import 6 transactions' })).toBeTruthy();
    expect(sent.every((s) => s.args.text === 'SECOND')).toBe(true);
  });

  it('no import while a preview is on its way', async () => {
    render(<ImportStatementDialog company="c" banks={banks} initial={2} onClose={() => {}} onDone={() => {}} />);
    await choose(file('FIRST'));
    await screen.findByRole('button', { name: 'Import 4 transactions' });
    let release!: () => void;
    hold = () => new Promise<void>((r) => (release = r));
    fireEvent.change(screen.getByLabelText('Money in column'), { target: { value: '' } });
    expect(screen.getByRole('button', { name: 'Import 4 transactions' })).toHaveProperty('disabled', true);
    await act(async () => release());
    expect(screen.getByRole('button', { name: 'Import 4 transactions' })).toHaveProperty('disabled', false);
  });

  it('a refused column choice keeps the choosers so it can be changed back', async () => {
    render(<ImportStatementDialog company="c" banks={banks} initial={2} onClose={() => {}} onDone={() => {}} />);
    await choose(file('FIRST'));
    await screen.findByRole('button', { name: 'Import 4 transactions' });
    const date = screen.getByLabelText('Date column') as HTMLSelectElement;
    await act(async () => fireEvent.change(date, { target: { value: '2' } }));
    expect((await screen.findByRole('alert')).textContent).toBe('Column 3 holds no dates.');
    expect(screen.queryByText('Coffee')).toBeNull();
    // The refused choice can import nothing: the button offers no count.
    expect(screen.getByRole('button', { name: 'Import' })).toHaveProperty('disabled', true);

    await act(async () => fireEvent.change(screen.getByLabelText('Date column'), { target: { value: '0' } }));
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
    expect(screen.getByText('Coffee')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Import 4 transactions' })).toHaveProperty('disabled', false);
  });
});

describe('ImportStatementDialog, what the import asks first', () => {
  const cardOfx: Preview = {
    ...debitCredit,
    format: 'ofx',
    headers: [],
    mapping: { header_row: 0 },
    statement: 'card',
    account_last4: '8812',
  };
  const kind = { kind: 'account_kind', message: 'This file is a credit card statement, but Account 1 is a bank account.', suggestion: null };
  const digits = { kind: 'account_number', message: 'This file is for the account ending 8812, but Account 1 ends 4417.', suggestion: null };
  const cad = {
    kind: 'currency',
    message:
      'This statement is in Canadian dollars (CAD), and its amounts would be stored as they are, without conversion, in books kept in US dollars.',
    suggestion: null,
  };
  const accounts = [{ ...bank(1, 'checking'), last4: '4417' }, { ...bank(2, 'credit_card'), last4: '8812' }];
  // The questions the command layer answers, by the account previewed for; and its answer to a commit.
  let asks: Record<number, Question[]>;
  let committed: (args: Record<string, unknown>) => unknown;

  beforeEach(() => {
    preview = cardOfx;
    committed = () => ({ imported: 9 });
    vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
      const args = JSON.parse(String(init.body));
      const cmd = url.replace('/api/', '');
      sent.push({ cmd, args });
      if (cmd === 'import.commit') return { json: async () => ({ ok: committed(args) }) } as Response;
      const questions = asks[args.account_id as number] ?? [];
      return { json: async () => ({ ok: { ...preview, mapping: args.mapping ?? preview.mapping, questions } }) } as Response;
    });
  });

  it('holds the import until the user says the file goes here, or picks the account it names', async () => {
    asks = { 1: [kind, digits] };
    const onDone = vi.fn();
    render(<ImportStatementDialog company="c" banks={accounts} initial={1} onClose={() => {}} onDone={onDone} />);
    await choose(file('<OFX>'));
    const note = await screen.findByRole('note', { name: 'Check the account' });
    expect(note.textContent).toContain(kind.message);
    expect(note.textContent).toContain(digits.message);
    expect(screen.queryByRole('note', { name: 'Check the currency' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Import' })).toHaveProperty('disabled', true);

    const anyway = screen.getByRole('checkbox', { name: 'Import it into Account 1 anyway' });
    fireEvent.click(anyway);
    expect(screen.getByRole('button', { name: 'Import 9 transactions' })).toHaveProperty('disabled', false);
    // Another account asks again; the one the file names needs no yes.
    fireEvent.change(screen.getByLabelText('Into account'), { target: { value: '2' } });
    await waitFor(() => expect(screen.queryByRole('note', { name: 'Check the account' })).toBeNull());
    fireEvent.change(screen.getByLabelText('Into account'), { target: { value: '1' } });
    await screen.findByRole('note', { name: 'Check the account' });
    expect(screen.getByRole('checkbox', { name: /anyway/ })).toHaveProperty('checked', false);
    fireEvent.change(screen.getByLabelText('Into account'), { target: { value: '2' } });
    await waitFor(() => expect(screen.queryByRole('note', { name: 'Check the account' })).toBeNull());
    fireEvent.click(await screen.findByRole('button', { name: 'Import 9 transactions' }));
    await waitFor(() => expect(onDone).toHaveBeenCalled());
    // Nothing was asked about this account, so nothing is confirmed.
    expect(sent[sent.length - 1].args).toMatchObject({ account_id: 2 });
    expect(sent[sent.length - 1].args).not.toHaveProperty('confirmed');
  });

  it('asks about another currency in the preview and sends the yes with the import', async () => {
    asks = { 1: [kind, digits, cad], 2: [cad] };
    const onDone = vi.fn();
    render(<ImportStatementDialog company="c" banks={accounts} initial={2} onClose={() => {}} onDone={onDone} />);
    await choose(file('<OFX>'));
    const note = await screen.findByRole('note', { name: 'Check the currency' });
    expect(note.textContent).toContain(cad.message);
    expect(screen.queryByRole('note', { name: 'Check the account' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Import' })).toHaveProperty('disabled', true);
    fireEvent.click(screen.getByRole('checkbox', { name: 'Import the amounts as they are' }));
    expect(screen.getByRole('button', { name: 'Import 9 transactions' })).toHaveProperty('disabled', false);

    // The currency is the file's: its yes stays for another account, which asks its own questions.
    fireEvent.change(screen.getByLabelText('Into account'), { target: { value: '1' } });
    await screen.findByRole('note', { name: 'Check the account' });
    expect(screen.getByRole('checkbox', { name: 'Import the amounts as they are' })).toHaveProperty('checked', true);
    expect(screen.getByRole('button', { name: 'Import' })).toHaveProperty('disabled', true);
    fireEvent.click(screen.getByRole('checkbox', { name: 'Import it into Account 1 anyway' }));
    fireEvent.click(screen.getByRole('button', { name: 'Import 9 transactions' }));
    await waitFor(() => expect(onDone).toHaveBeenCalled());
    expect(sent[sent.length - 1]).toMatchObject({ cmd: 'import.commit', args: { account_id: 1, confirmed: true } });
  });

  it('puts a question the import asks at the commit to the user before anything is stored', async () => {
    asks = {};
    committed = (args) => (args.confirmed === true ? { imported: 9 } : { needs_confirm: true, questions: [cad] });
    const confirm = vi.fn(() => false);
    vi.stubGlobal('confirm', confirm);
    const onDone = vi.fn();
    render(<ImportStatementDialog company="c" banks={accounts} initial={2} onClose={() => {}} onDone={onDone} />);
    await choose(file('<OFX>'));
    const go = await screen.findByRole('button', { name: 'Import 9 transactions' });
    fireEvent.click(go);
    expect((await screen.findByRole('alert')).textContent).toBe('Not saved. Change the number and save again.');
    expect(confirm.mock.calls[0]).toEqual([cad.message + '\n\nSave anyway?']);
    expect(onDone).not.toHaveBeenCalled();

    confirm.mockReturnValue(true);
    fireEvent.click(screen.getByRole('button', { name: 'Import 9 transactions' }));
    await waitFor(() => expect(onDone).toHaveBeenCalledWith({ imported: 9 }));
    expect(sent.filter((s) => s.cmd === 'import.commit').map((s) => s.args.confirmed)).toEqual([undefined, undefined, true]);
  });
});

describe('ImportStatementDialog, columns chosen by hand', () => {
  const failed = (mapping: Preview['mapping'], why: string): Preview => ({
    format: 'csv',
    headers: ['Date', 'Summary', 'Amount'],
    mapping,
    rows: [],
    skipped: 0,
    negative_share: 0,
    total: 0,
    failed: why,
    records: [['Account', 'Everyday'], ['Date', 'Summary', 'Amount'], ['2026-03-02', 'Coffee', '-4.50', 'x']],
  });
  const noColumns = 'We couldn’t recognize the columns in this file.';

  beforeEach(() => {
    vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
      const args = JSON.parse(String(init.body));
      const cmd = url.replace('/api/', '');
      sent.push({ cmd, args });
      const m = args.mapping;
      let answer: Preview;
      if (cmd === 'import.commit') return { json: async () => ({ ok: { imported: 1 } }) } as Response;
      if (m === null) answer = failed({ header_row: 1 }, noColumns);
      else if (m.amount === 2) answer = { ...debitCredit, headers: ['Date', 'Summary', 'Amount'], mapping: m, total: 3 };
      else answer = failed(m, 'no rows');
      return { json: async () => ({ ok: answer }) } as Response;
    });
  });

  it('offers the first records when the guess fails, previews once a date and an amount are chosen, and imports', async () => {
    const onDone = vi.fn();
    render(<ImportStatementDialog company="c" banks={banks} initial={1} onClose={() => {}} onDone={onDone} />);
    await choose(file('x'));
    expect((await screen.findByRole('alert')).textContent).toBe(noColumns);
    expect(sent.map((s) => s.args.choose_columns)).toEqual([true]);
    const line = screen.getByLabelText('Column names are on') as HTMLSelectElement;
    expect(line.value).toBe('1');
    expect([...line.options].map((o) => o.text)).toEqual([
      'Line 1: Account, Everyday',
      'Line 2: Date, Summary, Amount',
      'Line 3: 2026-03-02, Coffee, -4.50, x',
    ]);
    // The columns of the named line, and of a longer line after it.
    const date = screen.getByLabelText('Date column') as HTMLSelectElement;
    expect([...date.options].map((o) => o.text)).toEqual(['—', 'Date', 'Summary', 'Amount', 'Column 4']);
    expect(screen.getByRole('button', { name: 'Import' })).toHaveProperty('disabled', true);

    // A date alone is no choice to read yet.
    await act(async () => fireEvent.change(date, { target: { value: '0' } }));
    await act(async () => fireEvent.change(screen.getByLabelText('Description column'), { target: { value: '1' } }));
    expect(sent.length).toBe(1);
    await act(async () => fireEvent.change(screen.getByLabelText('Amount column'), { target: { value: '3' } }));
    expect((await screen.findByRole('alert')).textContent).toBe(
      'These columns give no transactions. Choose the columns that hold the dates and amounts.',
    );
    await act(async () => fireEvent.change(screen.getByLabelText('Amount column'), { target: { value: '2' } }));
    await screen.findByRole('button', { name: 'Import 3 transactions' });
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByText('Coffee')).toBeTruthy();
    expect(sent[sent.length - 1].args.mapping).toMatchObject({ header_row: 1, date: 0, description: 1, amount: 2 });

    fireEvent.click(screen.getByRole('button', { name: 'Import 3 transactions' }));
    await waitFor(() => expect(onDone).toHaveBeenCalled());
    expect(sent[sent.length - 1]).toMatchObject({ cmd: 'import.commit', args: { mapping: { date: 0, amount: 2 } } });

  });

  it('another header line starts the choice afresh', async () => {
    render(<ImportStatementDialog company="c" banks={banks} initial={1} onClose={() => {}} onDone={() => {}} />);
    await choose(file('x'));
    await screen.findByRole('alert');
    await act(async () => fireEvent.change(screen.getByLabelText('Date column'), { target: { value: '0' } }));
    await act(async () => fireEvent.change(screen.getByLabelText('Column names are on'), { target: { value: '0' } }));
    expect((screen.getByLabelText('Date column') as HTMLSelectElement).value).toBe('');
    expect([...(screen.getByLabelText('Date column') as HTMLSelectElement).options].map((o) => o.text)).toEqual([
      '—', 'Account', 'Everyday', 'Column 3', 'Column 4',
    ]);
    expect(sent.length).toBe(1);
  });
});
