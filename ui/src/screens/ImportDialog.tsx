import { useEffect, useId, useRef, useState } from 'react';
import { callApi, errorText, type Question } from '../api';
import { money, shortDate } from '../format';
import { Modal } from '../widgets/Modal';
import { accountName, type BankAccount, type ImportResult } from './bankText';
import { DataTable, type Head } from './shared';
import { readStatementFile } from './statementText';
import './screens.css';

/** Column choices of a CSV statement; column numbers count from 0. */
export interface Mapping {
  header_row: number;
  date?: number | null;
  description?: number | null;
  amount?: number | null;
  debit?: number | null;
  credit?: number | null;
  /** Detected by the command layer; no chooser here, so they go back as they came. */
  fee?: number | null;
  status?: number | null;
  posted?: number | null;
}

export interface Preview {
  format: string;
  headers: string[];
  mapping: Mapping;
  rows: { date: string; description: string; amount: number }[];
  skipped: number;
  negative_share: number;
  date_from?: string | null;
  date_to?: string | null;
  total: number;
  /** OFX only: the statement's kind, the last digits of its account number and its currency code. */
  statement?: 'bank' | 'card' | null;
  account_last4?: string | null;
  currency?: string | null;
  /** What the import asks before it stores the file into the account previewed for. */
  questions?: Question[];
  /** The columns couldn't be read: the refusal, and the file's first records to choose them from. */
  failed?: string;
  records?: string[][];
}

type Column = 'date' | 'description' | 'amount' | 'debit' | 'credit';

/** The largest statement file the page reads. */
export const MAX_FILE_BYTES = 20_971_520;

/** A file that is too large is refused before it is read. */
export function fileTooLarge(size: number): boolean {
  return size > MAX_FILE_BYTES;
}

/**
 * Card CSV files often show purchases as positive numbers: then the signs are flipped.
 * OFX and QFX fix the sign (negative is money out of the account), so they are never flipped unasked.
 */
export function initialFlip(isCard: boolean, format: string, negativeShare: number): boolean {
  return isCard && format === 'csv' && negativeShare < 0.5;
}

/** A column chooser's entry: the header text, or "Column 3" for an empty header. */
export function columnLabel(header: string, index: number): string {
  return header !== '' ? header : 'Column ' + (index + 1);
}

/**
 * The import's questions from the preview, as the dialog asks them: where the file contradicts the chosen
 * account (a card statement into a bank account or the reverse, other last digits), and its currency.
 */
export function importQuestions(p: Pick<Preview, 'questions'> | null): { account: string[]; currency: string[] } {
  const all = p?.questions ?? [];
  return {
    account: all.filter((q) => q.kind !== 'currency').map((q) => q.message),
    currency: all.filter((q) => q.kind === 'currency').map((q) => q.message),
  };
}

/** A record of the file as one line of a chooser: "Line 4: Date, Summary, Amount". */
export function recordLabel(cells: string[], index: number): string {
  const text = cells.filter((c) => c !== '').join(', ');
  return 'Line ' + (index + 1) + ': ' + (text.length > 60 ? text.slice(0, 59) + '…' : text);
}

/** Columns chosen by hand are worth a preview once they name a date and some amount. */
export function choiceComplete(m: Mapping): boolean {
  const set = (v: number | null | undefined) => v !== null && v !== undefined;
  return set(m.date) && (set(m.amount) || set(m.debit) || set(m.credit));
}

/** The items as a select's options, each valued by its index. */
function indexOptions<T>(items: readonly T[], label: (item: T, index: number) => string) {
  return items.map((item, i) => (
    <option key={i} value={String(i)}>
      {label(item, i)}
    </option>
  ));
}

const PREVIEW_HEADS: ReadonlyArray<Head> = ['Date', 'Description', { label: 'Amount', className: 'num' }];

/** Reads one statement file, previews it, lets the user fix columns and signs, and imports it. */
export function ImportStatementDialog({
  company,
  banks,
  initial,
  onClose,
  onDone,
}: {
  company: string;
  banks: BankAccount[];
  initial?: number | null;
  onClose: () => void;
  onDone: (r: ImportResult) => void;
}) {
  const [accountId, setAccountId] = useState<number>(() => initial ?? banks[0]?.id ?? 0);
  const [text, setText] = useState<string | null>(null);
  const [fileName, setFileName] = useState('');
  const [preview, setPreview] = useState<Preview | null>(null);
  const [mapping, setMapping] = useState<Mapping | null>(null);
  const [flip, setFlip] = useState(false);
  const [importing, setImporting] = useState(false);
  const [error, setError] = useState('');
  // Every file read counts, also one whose text equals the last one's.
  const [fileNonce, setFileNonce] = useState(0);
  // A preview is on its way; the rows shown are not yet those of the choices.
  const [pending, setPending] = useState(false);
  // The backend refused the current column choices: the choosers stay, the rows go.
  const [refused, setRefused] = useState(false);
  // The guess failed: the columns are chosen by hand from the file's first records.
  const [records, setRecords] = useState<string[][] | null>(null);
  // The user said to import into the chosen account although the file names another.
  const [overruled, setOverruled] = useState(false);
  // The user said to store the amounts of a file in another currency as they are.
  const [asIs, setAsIs] = useState(false);
  // The mapping a failed guess answered with: set without asking again.
  const answered = useRef<Mapping | null>(null);
  // Flip is decided by the file's first preview with rows.
  const flipDecided = useRef(false);
  const seq = useRef(0);
  const fileInput = useRef<HTMLInputElement>(null);
  const fileId = useId();
  const fileNameId = useId();
  // The newest file chosen; a slower read of an older one is dropped.
  const reads = useRef(0);

  const account = banks.find((b) => b.id === accountId);
  const isCard = account?.subtype === 'credit_card';

  useEffect(() => {
    if (text === null) return;
    if (mapping !== null && mapping === answered.current) return;
    const mine = ++seq.current;
    if (records !== null && mapping !== null && !choiceComplete(mapping)) {
      // Half chosen: nothing to read yet.
      setPending(false);
      setPreview(null);
      setError('');
      return;
    }
    setError('');
    setPending(true);
    // Dates no row decides are read as the account's earlier imports were.
    callApi<Preview>('import.preview', { company, account_id: accountId, text, mapping, choose_columns: true })
      .then((p) => {
        if (mine !== seq.current) return;
        setPending(false);
        setRefused(false);
        if (p.failed !== undefined) {
          setRecords(p.records ?? []);
          setPreview(null);
          if (mapping === null) {
            answered.current = p.mapping;
            setMapping(p.mapping);
            setError(p.failed);
          } else {
            setError('These columns give no transactions. Choose the columns that hold the dates and amounts.');
          }
          return;
        }
        setPreview(p);
        if (mapping === null) setMapping(p.mapping);
        if (!flipDecided.current) {
          flipDecided.current = true;
          setFlip(initialFlip(isCard, p.format, p.negative_share));
        }
      })
      .catch((e) => {
        if (mine !== seq.current) return;
        setPending(false);
        if (mapping === null) setPreview(null);
        else setRefused(true);
        setError(errorText(e));
      });
    // Changing the account later does not change flip; it only reads the dates again.
  }, [company, accountId, text, mapping, fileNonce]);

  // A yes for one account and file is no yes for another.
  useEffect(() => setOverruled(false), [accountId, text, fileNonce]);
  useEffect(() => setAsIs(false), [text, fileNonce]);

  const choose = async (file: File | undefined) => {
    if (!file) return;
    const mine = ++reads.current;
    // Nothing of the previous file may be previewed or imported from here on.
    seq.current++;
    setText(null);
    setMapping(null);
    setPreview(null);
    setRefused(false);
    setRecords(null);
    answered.current = null;
    flipDecided.current = false;
    setPending(false);
    setFileName(file.name);
    if (fileTooLarge(file.size)) {
      setError('That file is too large (over 20 MB).');
      return;
    }
    setError('');
    const read = await readStatementFile(file);
    if (mine !== reads.current) return;
    if (read === '') return;
    setText(read);
    setFileNonce((n) => n + 1);
  };

  const setColumn = (key: Column, value: string) => {
    if (!mapping) return;
    setMapping({ ...mapping, [key]: value === '' ? null : Number(value) });
  };

  // Another header line names other columns: every choice starts afresh.
  const setHeaderRow = (value: string) => {
    const none = { date: null, description: null, amount: null, debit: null, credit: null, fee: null, status: null, posted: null };
    setMapping({ header_row: Number(value), ...none });
  };

  const commit = async () => {
    setImporting(true);
    setError('');
    try {
      // The questions shown were answered here; any other the import asks comes as a confirmation.
      const asked = (preview?.questions?.length ?? 0) > 0;
      const r = await callApi<ImportResult>('import.commit', {
        company,
        account_id: accountId,
        text,
        mapping,
        flip,
        ...(asked ? { confirmed: true } : {}),
      });
      onDone(r);
    } catch (e) {
      setError(errorText(e));
      setImporting(false);
    }
  };

  // By hand, the columns are those of the chosen header line, and of any longer line after it.
  const manualHeads = (): string[] => {
    if (!records || !mapping) return [];
    const head = records[mapping.header_row] ?? [];
    const width = Math.max(head.length, ...records.slice(mapping.header_row + 1).map((r) => r.length));
    return Array.from({ length: width }, (_, i) => head[i] ?? '');
  };

  const chooser = (label: string, key: Column) => {
    const v = mapping?.[key];
    const heads = records ? manualHeads() : (preview?.headers ?? []);
    return (
      <label key={key}>
        {label}
        <select
          className="field"
          value={v === null || v === undefined ? '' : String(v)}
          onChange={(e) => setColumn(key, e.target.value)}
        >
          <option value="">—</option>
          {indexOptions(heads, columnLabel)}
        </select>
      </label>
    );
  };

  const hasAmountColumn = mapping?.amount !== null && mapping?.amount !== undefined;
  const asks = importQuestions(preview);
  const mismatch = asks.account;
  // What the shown preview can import: nothing once its columns were refused or it found no rows,
  // nor while the file names another account or currency and the user hasn't said to go on.
  const saidYes = (mismatch.length === 0 || overruled) && (asks.currency.length === 0 || asIs);
  const offer = preview && !refused && preview.total > 0 && saidYes ? preview.total : null;

  return (
    <Modal
      wide
      title="Import transactions from a file"
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn" onClick={onClose}>
            Cancel
          </button>
          <button
            type="button"
            className="btn btn-primary"
            disabled={offer === null || pending || importing}
            onClick={commit}
          >
            {importing ? 'Importing…' : offer !== null ? 'Import ' + offer + ' transactions' : 'Import'}
          </button>
        </>
      }
    >
      <div className="form">
        <div className="row">
          <label>
            Into account
            <select className="field" value={accountId} onChange={(e) => setAccountId(Number(e.target.value))}>
              {banks.map((b) => (
                <option key={b.id} value={b.id}>
                  {accountName(b)}
                </option>
              ))}
            </select>
          </label>
          <div className="label-like">
            <label htmlFor={fileId}>File (CSV, OFX or QFX)</label>
            {/* The field is emptied after each choice (so the same file can be chosen again): the name is shown here. */}
            <div className="file-pick">
              <input
                id={fileId}
                ref={fileInput}
                className="file-input"
                type="file"
                accept=".csv,.ofx,.qfx,.txt,text/csv"
                aria-describedby={fileNameId}
                onChange={(e) => {
                  choose(e.target.files?.[0]).catch((err) => setError(errorText(err)));
                  e.target.value = '';
                }}
              />
              <button type="button" className="btn" tabIndex={-1} aria-hidden="true" onClick={() => fileInput.current?.click()}>
                Choose file…
              </button>
              <span id={fileNameId} className={'file-name' + (fileName ? '' : ' muted')}>
                {fileName || 'No file chosen'}
              </span>
            </div>
          </div>
        </div>
        <p className="hint">
          Download this from your bank's website, usually under Statements or Activity → Download. Importing the same
          file twice is safe: duplicates are skipped.
        </p>
      </div>

      {records && mapping && (
        <div className="form">
          <p className="hint">
            Choose the line that names the columns, then the columns that hold the date, the description and the
            amount (or money out and money in).
          </p>
          <label>
            Column names are on
            <select className="field" value={String(mapping.header_row)} onChange={(e) => setHeaderRow(e.target.value)}>
              {indexOptions(records, recordLabel)}
            </select>
          </label>
          <div className="preview-cols">
            {chooser('Date column', 'date')}
            {chooser('Description column', 'description')}
            {chooser('Amount column', 'amount')}
            {chooser('Money out column', 'debit')}
            {chooser('Money in column', 'credit')}
          </div>
        </div>
      )}
      {preview && (
        <>
          {mismatch.length > 0 && (
            <div className="banner warn" role="note" aria-label="Check the account">
              <div>
                {mismatch.map((m) => (
                  <p key={m}>{m}</p>
                ))}
                <p>Choose the account this file belongs to above, or say it goes here.</p>
                <label className="check">
                  <input type="checkbox" checked={overruled} onChange={(e) => setOverruled(e.target.checked)} />
                  Import it into {account?.name} anyway
                </label>
              </div>
            </div>
          )}
          {asks.currency.length > 0 && (
            <div className="banner warn" role="note" aria-label="Check the currency">
              <div>
                {asks.currency.map((m) => (
                  <p key={m}>{m}</p>
                ))}
                <label className="check">
                  <input type="checkbox" checked={asIs} onChange={(e) => setAsIs(e.target.checked)} />
                  Import the amounts as they are
                </label>
              </div>
            </div>
          )}
          <div className="banner">
            <span>
              <strong>{fileName}</strong>
              {': ' + preview.total + ' transactions'}
              {preview.date_from
                ? ', ' + shortDate(preview.date_from) + ' – ' + shortDate(preview.date_to ?? preview.date_from)
                : ''}
              {preview.skipped ? ' · ' + preview.skipped + ' rows skipped (no date or amount)' : ''}
            </span>
          </div>
          {preview.format === 'csv' && !records && (
            <div className="form">
              <div className="preview-cols">
                {chooser('Date column', 'date')}
                {chooser('Description column', 'description')}
                {hasAmountColumn
                  ? chooser('Amount column', 'amount')
                  : [chooser('Money out column', 'debit'), chooser('Money in column', 'credit')]}
              </div>
            </div>
          )}
          <label className="check small-text">
            <input type="checkbox" checked={flip} onChange={(e) => setFlip(e.target.checked)} />
            Purchases are shown as positive numbers in this file (common for credit cards). Flip them.
          </label>
          {!refused && (
            <div className="card">
              <DataTable heads={PREVIEW_HEADS}>
                {preview.rows.map((r, i) => {
                  const amount = flip ? -r.amount : r.amount;
                  return (
                    <tr key={i}>
                      <td className="nowrap">{shortDate(r.date)}</td>
                      <td>
                        <div className="ellipsis">{r.description}</div>
                      </td>
                      <td className={'num strong' + (amount > 0 ? ' in' : '')}>{money(amount, { sign: true })}</td>
                    </tr>
                  );
                })}
              </DataTable>
            </div>
          )}
          {!refused && (
            <p className="note">
              Check the first few rows: purchases should be negative (money out) and deposits or payments positive (money
              in).
              {preview.total > preview.rows.length
                ? ' Showing ' + preview.rows.length + ' of ' + preview.total + '.'
                : ''}
            </p>
          )}
        </>
      )}
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
    </Modal>
  );
}
