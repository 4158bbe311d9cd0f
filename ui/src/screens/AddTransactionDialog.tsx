// The dialog that adds a transaction by hand.
import { useState } from 'react';
import { callApi } from '../api';
import { toYmd } from '../format';
import { CategoryPicker, type Account } from '../widgets/CategoryPicker';
import type { BankAccount } from './bankText';
import { manualAmount } from './txnRules';
import { FormDialog } from './FormDialog';
import './screens.css';

/** Manual entry of a transaction that no statement or feed brings in. */
export function AddTransactionDialog({
  company,
  banks,
  categories,
  onClose,
  onDone,
}: {
  company: string;
  banks: BankAccount[];
  categories: Account[];
  onClose: () => void;
  onDone: () => void;
}) {
  const [accountId, setAccountId] = useState(banks[0]?.id ?? 0);
  const [date, setDate] = useState(() => toYmd(new Date()));
  const [description, setDescription] = useState('');
  const [amount, setAmount] = useState('');
  const [moneyIn, setMoneyIn] = useState(false);
  const [categoryId, setCategoryId] = useState<number | null>(null);

  const add = async () => {
    const sent = manualAmount(amount, moneyIn);
    if (sent === null) throw 'Not a valid amount';
    const args: Record<string, unknown> = {
      company,
      account_id: Number(accountId),
      date,
      description,
      amount: sent,
    };
    if (categoryId !== null) args.category_id = categoryId;
    await callApi('txns.add', args);
    onDone();
  };

  return (
    <FormDialog
      title="Add a transaction"
      action="Add"
      ready={description.trim() !== '' && amount.trim() !== ''}
      onClose={onClose}
      onSubmit={add}
    >
      <p className="note">For things that won't come through your bank feed, like a cash purchase or a missing statement line.</p>
      <div className="form">
        <div className="row">
          <label>
            Account
            <select className="field" value={accountId} onChange={(e) => setAccountId(Number(e.target.value))}>
              {banks.map((b) => (
                <option key={b.id} value={b.id}>
                  {b.name}
                </option>
              ))}
            </select>
          </label>
          <label>
            Date
            <input className="field" type="date" value={date} onChange={(e) => setDate(e.target.value)} />
          </label>
        </div>
        <label>
          Description
          <input
            className="field"
            placeholder="e.g. Padlocks from hardware store"
            value={description}
            onChange={(e) => setDescription(e.target.value)}
          />
        </label>
        <div className="row">
          <label>
            Amount
            <input
              className="field"
              inputMode="decimal"
              placeholder="0.00"
              value={amount}
              onChange={(e) => setAmount(e.target.value)}
            />
          </label>
          <div className="label-like">
            <span id="txn-direction">Money in or out?</span>
            <div className="segmented" role="group" aria-labelledby="txn-direction">
              <button type="button" aria-pressed={!moneyIn} onClick={() => setMoneyIn(false)}>
                Money out
              </button>
              <button type="button" aria-pressed={moneyIn} onClick={() => setMoneyIn(true)}>
                Money in
              </button>
            </div>
          </div>
        </div>
        <div className="label-like">
          <span>
            Category <span className="hint">(optional)</span>
          </span>
          <CategoryPicker
            accounts={categories}
            value={categoryId}
            amount={moneyIn ? 1 : -1}
            onPick={(id) => setCategoryId(id)}
          />
        </div>
      </div>
    </FormDialog>
  );
}
