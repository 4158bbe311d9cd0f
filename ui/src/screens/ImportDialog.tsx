import { useEffect, useId, useRef, useState } from 'react';
import { callApi, errorText } from '../api';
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
}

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
  const seq = useRef(0);
  const fileInput = useRef<HTMLInputElement>(null);
  const fileId = useId();
  const fileNameId = useId();
  // The newest file chosen; a slower read of an older one is dropped.
  const reads = useRef(0);

  const isCard = banks.find((b) => b.id === accountId)?.subtype === 'credit_card';

  useEffect(() => {
    if (text === null) return;
    const mine = ++seq.current;
    setError('');
    setPending(true);
    // Dates no row decides are read as the account's earlier imports were.
    callApi<Preview>('import.preview', { company, account_id: accountId, text, mapping })
      .then((p) => {
        if (mine !== seq.current) return;
        setPending(false);
        setRefused(false);
        setPreview(p);
        if (mapping === null) {
          setMapping(p.mapping);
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

  const choose = async (file: File | undefined) => {
    if (!file) return;
    const mine = ++reads.current;
    // Nothing of the previous file may be previewed or imported from here on.
    seq.current++;
    setText(null);
    setMapping(null);
    setPreview(null);
    setRefused(false);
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

  const setColumn = (key: 'date' | 'description' | 'amount' | 'debit' | 'credit', value: string) => {
    if (!mapping) return;
    setMapping({ ...mapping, [key]: value === '' ? null : Number(value) });
  };

  const commit = async () => {
    setImporting(true);
    setError('');
    try {
      const r = await callApi<ImportResult>('import.commit', {
        company,
        account_id: accountId,
        text,
        mapping,
        flip,
      });
      onDone(r);
    } catch (e) {
      setError(errorText(e));
      setImporting(false);
    }
  };

  const chooser = (label: string, key: 'date' | 'description' | 'amount' | 'debit' | 'credit') => {
    const v = mapping?.[key];
    return (
      <label key={key}>
        {label}
        <select
          className="field"
          value={v === null || v === undefined ? '' : String(v)}
          onChange={(e) => setColumn(key, e.target.value)}
        >
          <option value="">—</option>
          {(preview?.headers ?? []).map((h, i) => (
            <option key={i} value={String(i)}>
              {columnLabel(h, i)}
            </option>
          ))}
        </select>
      </label>
    );
  };

  const hasAmountColumn = mapping?.amount !== null && mapping?.amount !== undefined;
  // What the shown preview can import: nothing once its columns were refused or it found no rows.
  const offer = preview && !refused && preview.total > 0 ? preview.total : null;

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

      {preview && (
        <>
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
          {preview.format === 'csv' && (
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
