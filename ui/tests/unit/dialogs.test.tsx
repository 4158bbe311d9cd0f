import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DoubleCheckDialog } from '../../src/DoubleCheckDialog';
import { BankAccountsScreen, EMPTY_BALANCE } from '../../src/screens/BankAccounts';
import { CategoriesScreen } from '../../src/screens/Categories';
import { InvoiceEditor } from '../../src/screens/InvoiceEditor';
import { AddTransactionDialog } from '../../src/screens/AddTransactionDialog';
import { ToastHost } from '../../src/widgets/Toast';

// Every command is a POST to /api/<cmd>; a handler answers it, possibly later.
type Handler = (args: Record<string, any>) => unknown;
let handlers: Record<string, Handler> = {};
let sent: { cmd: string; args: Record<string, any> }[] = [];

beforeEach(() => {
  sent = [];
  handlers = {};
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    const cmd = url.replace('/api/', '');
    const args = JSON.parse(String(init.body));
    sent.push({ cmd, args });
    const h = handlers[cmd];
    const ok = h ? await h(args) : null;
    return { json: async () => ({ ok }) } as Response;
  });
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

function later<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const company = { id: 'c1', name: 'Harbor', industry: 'general', created_at: '2026-01-01' };
const checking = {
  id: 1, name: 'Checking', subtype: 'checking', institution: '', last4: '', balance: 0, last_sync: null,
  linked: false, txn_count: 0, review_count: 0,
};
const ask = { needs_confirm: true, questions: [{ kind: 'big', message: 'That is a lot more than usual.' }] };

const dialogs = () => screen.queryAllByRole('dialog');
const backdrops = () => document.querySelectorAll('.modal-backdrop');

describe('only the top-most dialog answers Escape and the backdrop', () => {
  // Each form is open with something typed, and its save is being double-checked.
  function AddHost() {
    const [open, setOpen] = useState(true);
    return open ? (
      <AddTransactionDialog company="c1" banks={[checking]} categories={[]} onClose={() => setOpen(false)} onDone={() => {}} />
    ) : null;
  }
  const forms: { name: string; open: () => Promise<void>; typed: string }[] = [
    {
      name: 'Add a transaction',
      typed: 'Padlocks',
      open: async () => {
        handlers['txns.add'] = () => ask;
        render(
          <DoubleCheckDialog>
            <AddHost />
          </DoubleCheckDialog>,
        );
        fireEvent.change(screen.getByPlaceholderText('e.g. Padlocks from hardware store'), { target: { value: 'Padlocks' } });
        fireEvent.change(screen.getByPlaceholderText('0.00'), { target: { value: '9000' } });
        await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Add' })));
      },
    },
    {
      name: 'Starting balance',
      typed: '123456.00',
      open: async () => {
        handlers['bank.list'] = () => [checking];
        handlers['settings.get'] = () => ({});
        handlers['bank.opening'] = () => ask;
        render(
          <ToastHost>
            <DoubleCheckDialog>
              <BankAccountsScreen company={company} go={() => {}} bump={() => {}} version={0} params={{}} />
            </DoubleCheckDialog>
          </ToastHost>,
        );
        fireEvent.click(await screen.findByRole('button', { name: 'Starting balance' }));
        const field = screen.getByLabelText('Balance (negative if overdrawn)');
        fireEvent.change(field, { target: { value: '123456.00' } });
        fireEvent.change(screen.getByLabelText('As of'), { target: { value: '2026-01-01' } });
        await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Save' })));
      },
    },
  ];
  for (const f of forms) {
    for (const how of ['Escape', 'backdrop'] as const) {
      it(`${f.name}: ${how} on the question means "fix it" and keeps the form and its input`, async () => {
        await f.open();
        await screen.findByText('That is a lot more than usual.');
        expect(dialogs()).toHaveLength(2);
        await act(async () => {
          if (how === 'Escape') fireEvent.keyDown(document, { key: 'Escape' });
          else fireEvent.mouseDown(backdrops()[backdrops().length - 1]);
        });
        expect(dialogs()).toHaveLength(1);
        expect(screen.getByDisplayValue(f.typed)).toBeTruthy();
        expect(screen.getByRole('alert').textContent).toBe('Not saved. Change the number and save again.');
        // The form itself still answers Escape once the question is gone.
        await act(async () => fireEvent.keyDown(document, { key: 'Escape' }));
        expect(dialogs()).toHaveLength(0);
      });
    }
  }
});

describe('the invoice and quote editor', () => {
  beforeEach(() => {
    handlers['accounts.list'] = () => [];
    handlers['customers.list'] = () => [];
    handlers['settings.get'] = () => ({ invoice_terms_days: 30, invoice_next_number: 7 });
    handlers['quotes.defaults'] = () => ({ expires_date: '2026-02-01', next_number: 3 });
  });

  const edits: { name: string; edit: () => void }[] = [
    { name: 'a customer typed', edit: () => fireEvent.change(screen.getByLabelText('Customer'), { target: { value: 'Bay Co' } }) },
    { name: 'a rate typed', edit: () => fireEvent.change(screen.getByLabelText('Line 1 rate'), { target: { value: '10' } }) },
    { name: 'a line added', edit: () => fireEvent.click(screen.getByText('Add a line')) },
  ];

  for (const kind of ['invoice', 'quote'] as const) {
    it(`${kind}: closes on Escape and the backdrop while nothing is typed`, async () => {
      for (const how of ['Escape', 'backdrop']) {
        const onClose = vi.fn();
        render(<InvoiceEditor kind={kind} company={company} onClose={onClose} onSaved={() => {}} />);
        await act(async () => {});
        if (how === 'Escape') fireEvent.keyDown(document, { key: 'Escape' });
        else fireEvent.mouseDown(backdrops()[0]);
        expect(onClose).toHaveBeenCalledTimes(1);
        cleanup();
      }
    });

    for (const e of edits) {
      it(`${kind}: with ${e.name}, Escape and the backdrop keep the editor; Cancel still closes`, async () => {
        const onClose = vi.fn();
        render(<InvoiceEditor kind={kind} company={company} onClose={onClose} onSaved={() => {}} />);
        await act(async () => {});
        e.edit();
        fireEvent.keyDown(document, { key: 'Escape' });
        fireEvent.mouseDown(backdrops()[0]);
        expect(onClose).not.toHaveBeenCalled();
        fireEvent.click(within(dialogs()[0]).getByRole('button', { name: 'Cancel' }));
        expect(onClose).toHaveBeenCalledTimes(1);
      });
    }
  }
});

describe('starting balance', () => {
  async function openDialog() {
    handlers['bank.list'] = () => [checking];
    handlers['settings.get'] = () => ({ books_start: '2026-01-01' });
    handlers['bank.opening'] = () => true;
    render(
      <ToastHost>
        <BankAccountsScreen company={company} go={() => {}} bump={() => {}} version={0} params={{}} />
      </ToastHost>,
    );
    fireEvent.click(await screen.findByRole('button', { name: 'Starting balance' }));
  }
  const amountField = () => screen.getByLabelText('Balance (negative if overdrawn)') as HTMLInputElement;
  const dateField = () => screen.getByLabelText('As of') as HTMLInputElement;

  it('a slow lookup of the stored balance fills only the fields not typed in', async () => {
    const cases = [
      { typeAmount: true, typeDate: false, amount: '99.00', date: '2025-06-30' },
      { typeAmount: false, typeDate: true, amount: '1,250.00', date: '2025-12-01' },
      { typeAmount: true, typeDate: true, amount: '99.00', date: '2025-12-01' },
      { typeAmount: false, typeDate: false, amount: '1,250.00', date: '2025-06-30' },
    ];
    for (const c of cases) {
      const lookup = later<unknown>();
      handlers['bank.opening.get'] = () => lookup.promise;
      await openDialog();
      if (c.typeAmount) fireEvent.change(amountField(), { target: { value: '99.00' } });
      if (c.typeDate) fireEvent.change(dateField(), { target: { value: '2025-12-01' } });
      await act(async () => lookup.resolve({ date: '2025-06-30', amount: 125000 }));
      expect({ amount: amountField().value.replace(/,/g, ''), date: dateField().value }).toEqual({
        amount: c.amount.replace(/,/g, ''),
        date: c.date,
      });
      cleanup();
    }
  });

  it('refuses an empty amount with a sentence and keeps the stored balance', async () => {
    for (const typed of ['', '   ']) {
      handlers['bank.opening.get'] = () => ({ date: '2025-12-31', amount: 125000 });
      await openDialog();
      await waitFor(() => expect(amountField().value).not.toBe(''));
      fireEvent.change(amountField(), { target: { value: typed } });
      await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Save' })));
      expect(screen.getByRole('alert').textContent).toBe(EMPTY_BALANCE);
      expect(sent.some((s) => s.cmd === 'bank.opening')).toBe(false);
      expect(dialogs()).toHaveLength(1);

      fireEvent.change(amountField(), { target: { value: '0' } });
      await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Save' })));
      expect(sent.filter((s) => s.cmd === 'bank.opening').map((s) => s.args.amount)).toEqual(['0']);
      cleanup();
      sent = [];
    }
  });
});

describe('the keyboard in dialogs', () => {
  function AddHost({ onDone = () => {} }: { onDone?: () => void }) {
    const [open, setOpen] = useState(false);
    return (
      <>
        <button type="button" onClick={() => setOpen(true)}>
          Add transaction
        </button>
        {open && (
          <AddTransactionDialog
            company="c1"
            banks={[checking]}
            categories={[]}
            onClose={() => setOpen(false)}
            onDone={() => {
              setOpen(false);
              onDone();
            }}
          />
        )}
      </>
    );
  }
  const opener = () => screen.getByRole('button', { name: 'Add transaction' });
  async function openAdd(onDone?: () => void) {
    render(
      <DoubleCheckDialog>
        <AddHost onDone={onDone} />
      </DoubleCheckDialog>,
    );
    opener().focus();
    await act(async () => fireEvent.click(opener()));
  }

  it('opening moves focus into the dialog, closing gives it back to the opener', async () => {
    for (const how of ['Escape', 'Cancel', 'Close'] as const) {
      await openAdd();
      const dlg = screen.getByRole('dialog');
      expect(dlg.contains(document.activeElement), how).toBe(true);
      await act(async () => {
        if (how === 'Escape') fireEvent.keyDown(document, { key: 'Escape' });
        else fireEvent.click(within(dlg).getByRole('button', { name: how }));
      });
      expect(dialogs(), how).toHaveLength(0);
      expect(document.activeElement, how).toBe(opener());
      cleanup();
    }
  });

  it('Tab stays inside the open dialog', async () => {
    await openAdd();
    const dlg = screen.getByRole('dialog');
    const close = within(dlg).getByRole('button', { name: 'Close' });
    const add = within(dlg).getByRole('button', { name: 'Add' }) as HTMLButtonElement;
    // Add waits for its fields: the last stop is Cancel until they are filled.
    const cancel = within(dlg).getByRole('button', { name: 'Cancel' });
    cancel.focus();
    fireEvent.keyDown(cancel, { key: 'Tab' });
    expect(document.activeElement).toBe(close);
    fireEvent.keyDown(close, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(cancel);
    fireEvent.change(screen.getByPlaceholderText('e.g. Padlocks from hardware store'), { target: { value: 'Tape' } });
    fireEvent.change(screen.getByPlaceholderText('0.00'), { target: { value: '4' } });
    expect(add.disabled).toBe(false);
    add.focus();
    fireEvent.keyDown(add, { key: 'Tab' });
    expect(document.activeElement).toBe(close);
  });

  it('Enter in a one-line field adds, as the Add button does, and asks its questions first', async () => {
    handlers['txns.add'] = (a) => (a.confirmed ? true : ask);
    const done = vi.fn();
    await openAdd(done);
    const amount = screen.getByPlaceholderText('0.00');
    // Nothing to add yet: Enter does nothing.
    await act(async () => fireEvent.keyDown(amount, { key: 'Enter' }));
    expect(sent.filter((s) => s.cmd === 'txns.add')).toHaveLength(0);
    fireEvent.change(screen.getByPlaceholderText('e.g. Padlocks from hardware store'), { target: { value: 'Padlocks' } });
    fireEvent.change(amount, { target: { value: '9000' } });
    await act(async () => fireEvent.keyDown(amount, { key: 'Enter' }));
    await screen.findByText('That is a lot more than usual.');
    expect(done).not.toHaveBeenCalled();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'It’s right, save it' })));
    await waitFor(() => expect(done).toHaveBeenCalledTimes(1));
    expect(sent.filter((s) => s.cmd === 'txns.add').map((s) => s.args.amount)).toEqual(['-9000', '-9000']);
    // Enter on a button or in a list's search is that control's own.
    expect(document.activeElement).toBe(opener());
  });

  it('Enter in a category name adds it; Enter in a field with suggestions or a box of lines does not submit', async () => {
    handlers['accounts.list'] = () => [];
    handlers['rules.list'] = () => [];
    handlers['accounts.create'] = () => ({ id: 9 });
    render(
      <ToastHost>
        <CategoriesScreen company={company} go={() => {}} bump={() => {}} version={0} params={{}} />
      </ToastHost>,
    );
    fireEvent.click(await screen.findByRole('button', { name: /New category/ }));
    const name = screen.getByPlaceholderText('e.g. Gate repairs');
    expect(document.activeElement).toBe(name);
    fireEvent.change(name, { target: { value: 'Gate repairs' } });
    await act(async () => fireEvent.keyDown(name, { key: 'Enter' }));
    expect(sent.filter((s) => s.cmd === 'accounts.create').map((s) => s.args.name)).toEqual(['Gate repairs']);
    cleanup();

    handlers['customers.list'] = () => [];
    handlers['settings.get'] = () => ({ invoice_terms_days: 30, invoice_next_number: 7 });
    render(<InvoiceEditor kind="invoice" company={company} onClose={() => {}} onSaved={() => {}} />);
    await act(async () => {});
    const customer = screen.getByLabelText('Customer');
    fireEvent.change(customer, { target: { value: 'Bay Co' } });
    await act(async () => fireEvent.keyDown(customer, { key: 'Enter' }));
    expect(sent.filter((s) => s.cmd === 'invoices.save')).toHaveLength(0);
    const memo = document.querySelector('.modal textarea');
    if (memo) await act(async () => fireEvent.keyDown(memo, { key: 'Enter' }));
    expect(sent.filter((s) => s.cmd === 'invoices.save')).toHaveLength(0);
    fireEvent.change(screen.getByLabelText('Line 1 description'), { target: { value: 'Rent' } });
    fireEvent.change(screen.getByLabelText('Line 1 rate'), { target: { value: '10' } });
    await act(async () => fireEvent.keyDown(screen.getByLabelText('Line 1 rate'), { key: 'Enter' }));
    expect(sent.filter((s) => s.cmd === 'invoices.save')).toHaveLength(1);
  });
});

describe('a dialog whose command takes a while', () => {
  it('says so on its button, sends once, and offers the button again after a failure', async () => {
    const answer = later<unknown>();
    handlers['bank.list'] = () => [];
    handlers['settings.get'] = () => ({});
    handlers['sync.connect'] = () => answer.promise;
    render(
      <ToastHost>
        <BankAccountsScreen company={company} go={() => {}} bump={() => {}} version={0} params={{}} />
      </ToastHost>,
    );
    fireEvent.click((await screen.findAllByRole('button', { name: 'Connect banks' }))[0]);
    fireEvent.change(screen.getByLabelText('Setup token'), { target: { value: 'abc' } });
    fireEvent.click(screen.getByRole('button', { name: 'Connect and sync' }));
    const waiting = await screen.findByRole('button', { name: 'Connecting… this can take a minute' });
    expect(waiting).toHaveProperty('disabled', true);
    fireEvent.click(waiting);
    expect(sent.filter((s) => s.cmd === 'sync.connect')).toHaveLength(1);
    await act(async () => answer.resolve(Promise.reject(new Error('That setup token was already used.'))));
    expect((await screen.findByRole('alert')).textContent).toBe('That setup token was already used.');
    expect(screen.getByRole('button', { name: 'Connect and sync' })).toHaveProperty('disabled', false);
    expect((screen.getByLabelText('Setup token') as HTMLTextAreaElement).value).toBe('abc');
  });
});
