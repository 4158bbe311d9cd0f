import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { InvoicesScreen } from '../../src/screens/Invoices';
import { ToastHost } from '../../src/widgets/Toast';

type Handler = (args: Record<string, any>) => unknown;
let handlers: Record<string, Handler> = {};

beforeEach(() => {
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    const cmd = url.replace('/api/', '');
    const h = handlers[cmd];
    const ok = h ? await h(JSON.parse(String(init.body))) : null;
    return { json: async () => ({ ok }) } as Response;
  });
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const company = { id: 'c1', name: 'Harbor', industry: 'general', created_at: '2026-01-01' };

// The screen as the shell runs it: bump() makes every view load again.
function Shell() {
  const [version, setVersion] = useState(0);
  return (
    <ToastHost>
      <InvoicesScreen company={company} go={() => {}} bump={() => setVersion((v) => v + 1)} version={version} params={{ id: 5 }} />
    </ToastHost>
  );
}

describe('the invoice view and its pay link', () => {
  let invoice: Record<string, any>;
  let linkMade: { resolve: (v: unknown) => void } | null;

  beforeEach(() => {
    invoice = {
      id: 5, number: 1005, customer: 'Bay Co', issue_date: '2026-01-05', due_date: '2026-02-04', total: 5000,
      paid: 0, balance: 5000, status: 'open', pay_url: '', email: '', address: '', memo: '', payments: [],
      lines: [{ description: 'Work', quantity: 1, rate: 5000, amount: 5000, category_id: 4, category: 'Sales' }],
    };
    linkMade = null;
    handlers = {
      'invoices.get': () => ({ ...invoice }),
      'invoices.list': () => [],
      'quotes.list': () => [],
      'settings.get': () => ({ stripe: true, invoice_terms_days: 30, invoice_next_number: 1006 }),
      'accounts.list': () => [],
      'customers.list': () => [],
      'invoices.paylink': () =>
        new Promise((resolve) => {
          linkMade = {
            resolve: (v) => {
              invoice.pay_url = 'https://pay.test/first';
              resolve(v);
            },
          };
        }),
      // Changing an invoice retires its link.
      'invoices.save': () => {
        invoice.pay_url = '';
        invoice.customer = 'Bay Company';
        return { id: 5 };
      },
    };
  });

  const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

  it('disables the view’s actions while the link is made, then shows the invoice’s link', async () => {
    render(<Shell />);
    await screen.findByRole('button', { name: 'Create pay link' });
    await act(async () => fireEvent.click(button('Create pay link')));
    expect(button('Creating…').disabled).toBe(true);
    for (const name of ['Edit', 'Void', 'Match a deposit…']) expect({ name, disabled: button(name).disabled }).toEqual({ name, disabled: true });

    await act(async () => linkMade!.resolve({ url: 'https://pay.test/first' }));
    await screen.findByDisplayValue('https://pay.test/first');
    expect((screen.getByRole('textbox', { name: 'Pay link' }) as HTMLInputElement).value).toBe('https://pay.test/first');
    for (const name of ['Edit', 'Void', 'Match a deposit…']) expect({ name, disabled: button(name).disabled }).toEqual({ name, disabled: false });
  });

  it('after an edit shows only what the invoice now holds, not the link made before', async () => {
    render(<Shell />);
    await screen.findByRole('button', { name: 'Create pay link' });
    await act(async () => fireEvent.click(button('Create pay link')));
    await act(async () => linkMade!.resolve({ url: 'https://pay.test/first' }));
    await screen.findByDisplayValue('https://pay.test/first');

    fireEvent.click(button('Edit'));
    await act(async () => fireEvent.click(await screen.findByRole('button', { name: 'Save changes' })));
    await screen.findByText('Bay Company');
    expect(screen.queryByDisplayValue('https://pay.test/first')).toBeNull();
    expect(screen.queryByText('https://pay.test/first')).toBeNull();
    await waitFor(() => expect(button('Create pay link').disabled).toBe(false));
  });
});
