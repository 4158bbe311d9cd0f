import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { callApi, errorText, linuxAgent, NOT_SAVED } from '../../src/api';
import { DoubleCheckDialog } from '../../src/DoubleCheckDialog';

// The page runs outside the shell here, so every command is a POST to /api/<cmd>;
// the stub answers them in order and records what was sent.
let sent: { cmd: string; args: Record<string, unknown> }[] = [];
let replies: unknown[] = [];

beforeEach(() => {
  sent = [];
  replies = [];
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    sent.push({ cmd: url.replace('/api/', ''), args: JSON.parse(String(init.body)) });
    const reply = replies.shift();
    return { json: async () => reply } as Response;
  });
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const question = (message: string, suggestion: string | null = null) => ({ kind: 'k', message, suggestion });
const ask = (...questions: unknown[]) => ({ ok: { needs_confirm: true, questions } });

type Step = 'save' | 'fix' | 'use' | 'escape' | 'backdrop' | 'close';

interface Case {
  name: string;
  cmd: string;
  args: Record<string, unknown>;
  replies: unknown[];
  steps: Step[];
  sent: Record<string, unknown>[];
  result?: unknown;
  error?: string;
  useButton?: string | null; // the "Use $" text expected in the first dialog, null when absent
}

const cases: Case[] = [
  {
    name: 'plain answer passes through',
    cmd: 'companies.list',
    args: {},
    replies: [{ ok: [{ id: 'a' }] }],
    steps: [],
    sent: [{}],
    result: [{ id: 'a' }],
  },
  {
    name: 'needs_confirm false is an ordinary answer',
    cmd: 'x.y',
    args: {},
    replies: [{ ok: { needs_confirm: false, questions: [question('q')] } }],
    steps: [],
    sent: [{}],
    result: { needs_confirm: false, questions: [question('q')] },
  },
  {
    name: 'text and array answers are ordinary',
    cmd: 'x.text',
    args: {},
    replies: [{ ok: 'needs_confirm' }],
    steps: [],
    sent: [{}],
    result: 'needs_confirm',
  },
  {
    name: 'save resends with confirmed',
    cmd: 'txns.add',
    args: { company: 'c', amount: '12.00' },
    replies: [ask(question('Big?')), { ok: true }],
    steps: ['save'],
    sent: [
      { company: 'c', amount: '12.00' },
      { company: 'c', amount: '12.00', confirmed: true },
    ],
    result: true,
    useButton: null,
  },
  {
    name: 'a resend that asks again opens the dialog again',
    cmd: 'bank.opening',
    args: { amount: '5' },
    replies: [ask(question('One')), ask(question('Two')), { ok: 7 }],
    steps: ['save', 'save'],
    sent: [{ amount: '5' }, { amount: '5', confirmed: true }, { amount: '5', confirmed: true }],
    result: 7,
  },
  {
    name: 'use suggestion keeps a minus sign and adds no confirmed',
    cmd: 'txns.add',
    args: { amount: ' -4,000' },
    replies: [ask(question('Typo?', '40.00')), { ok: true }],
    steps: ['use'],
    sent: [{ amount: ' -4,000' }, { amount: '-40.00' }],
    result: true,
    useButton: 'Use $40.00',
  },
  {
    name: 'use suggestion turns parentheses into a minus sign',
    cmd: 'txns.add',
    args: { amount: '(4000)' },
    replies: [ask(question('Typo?', '40.00')), { ok: true }],
    steps: ['use'],
    sent: [{ amount: '(4000)' }, { amount: '-40.00' }],
    result: true,
  },
  {
    name: 'use suggestion on a positive amount',
    cmd: 'bank.opening',
    args: { amount: '4000' },
    replies: [ask(question('No hint'), question('Typo?', '40.00'), question('Other', '1.00')), { ok: true }],
    steps: ['use'],
    sent: [{ amount: '4000' }, { amount: '40.00' }],
    result: true,
    useButton: 'Use $40.00',
  },
  {
    name: 'a numeric amount never offers the suggestion',
    cmd: 'x.num',
    args: { amount: 4000 },
    replies: [ask(question('Typo?', '40.00'))],
    steps: ['fix'],
    sent: [{ amount: 4000 }],
    error: NOT_SAVED,
    useButton: null,
  },
  {
    name: 'no amount never offers the suggestion',
    cmd: 'x.none',
    args: {},
    replies: [ask(question('Typo?', '40.00'))],
    steps: ['fix'],
    sent: [{}],
    error: NOT_SAVED,
    useButton: null,
  },
  {
    name: 'Escape declines',
    cmd: 'txns.add',
    args: { amount: '1' },
    replies: [ask(question('Sure?'))],
    steps: ['escape'],
    sent: [{ amount: '1' }],
    error: NOT_SAVED,
  },
  {
    name: 'a press on the backdrop declines',
    cmd: 'txns.add',
    args: { amount: '1' },
    replies: [ask(question('Sure?'))],
    steps: ['backdrop'],
    sent: [{ amount: '1' }],
    error: NOT_SAVED,
  },
  {
    name: 'the close button declines',
    cmd: 'txns.add',
    args: { amount: '1' },
    replies: [ask(question('Sure?'))],
    steps: ['close'],
    sent: [{ amount: '1' }],
    error: NOT_SAVED,
  },
  {
    name: 'close warnings: Close anyway resends confirmed',
    cmd: 'close.close',
    args: { company: 'c', month: '2026-01' },
    replies: [{ ok: { needs_confirm: true, warnings: [{ account_id: 3, message: 'Bank is off' }] } }, { ok: { net: 1 } }],
    steps: ['save'],
    sent: [
      { company: 'c', month: '2026-01' },
      { company: 'c', month: '2026-01', confirmed: true },
    ],
    result: { net: 1 },
  },
  {
    name: 'a command error passes through unchanged',
    cmd: 'companies.create',
    args: { name: '' },
    replies: [{ error: 'Please enter a company name' }],
    steps: [],
    sent: [{ name: '' }],
    error: 'Please enter a company name',
  },
];

async function flush() {
  for (let i = 0; i < 5; i++) await act(async () => {});
}

async function takeStep(step: Step) {
  await flush();
  const dialog = screen.getByRole('dialog', { name: 'Orvo double-checked this' });
  if (step === 'save') {
    const warned = screen.queryByText('Close anyway');
    fireEvent.click(warned ?? screen.getByText('It\u2019s right, save it'));
  } else if (step === 'fix') fireEvent.click(screen.getByText(/^(Fix it|Not yet)$/));
  else if (step === 'use') fireEvent.click(screen.getByText(/^Use \$/));
  else if (step === 'escape') fireEvent.keyDown(document, { key: 'Escape' });
  else if (step === 'close') fireEvent.click(screen.getByRole('button', { name: 'Close' }));
  else fireEvent.mouseDown(dialog.parentElement!);
  await flush();
}

describe('callApi confirmation protocol', () => {
  for (const c of cases) {
    it(c.name, async () => {
      replies = [...c.replies];
      render(<DoubleCheckDialog />);
      let outcome: { ok: boolean; value: unknown } | undefined;
      const p = callApi(c.cmd, c.args).then(
        (value) => (outcome = { ok: true, value }),
        (value) => (outcome = { ok: false, value }),
      );
      for (const [i, step] of c.steps.entries()) {
        if (i === 0 && c.useButton !== undefined) {
          await flush();
          const use = screen.queryByText(/^Use \$/);
          expect(use?.textContent ?? null).toBe(c.useButton);
        }
        await takeStep(step);
      }
      await p;
      expect(sent.map((s) => s.cmd)).toEqual(c.sent.map(() => c.cmd));
      expect(sent.map((s) => s.args)).toEqual(c.sent);
      if (c.error !== undefined) expect(outcome).toEqual({ ok: false, value: c.error });
      else expect(outcome).toEqual({ ok: true, value: c.result });
      expect(screen.queryByRole('dialog')).toBeNull();
    });
  }
});

describe('the confirmation dialog', () => {
  it('shows questions with the unsaved note and focuses the save button', async () => {
    replies = [ask(question('First'), question('Second'))];
    render(<DoubleCheckDialog />);
    callApi('x.y', { amount: '3' }).catch(() => {});
    await flush();
    const items = screen.getAllByRole('listitem').map((li) => li.textContent);
    expect(items).toEqual(['First', 'Second']);
    expect(screen.getByText('Nothing has been saved yet.')).toBeTruthy();
    expect(document.activeElement?.textContent).toBe('It\u2019s right, save it');
    fireEvent.click(screen.getByText('Fix it'));
    await flush();
  });

  it('words a month close with warnings differently', async () => {
    replies = [{ ok: { needs_confirm: true, warnings: [{ account_id: 1, message: 'W' }] } }];
    render(<DoubleCheckDialog />);
    const p = callApi('close.close', {}).catch((e) => e);
    await flush();
    expect(
      screen.getByText('You can still close the month; these will stay on your Home screen until the numbers agree.'),
    ).toBeTruthy();
    fireEvent.click(screen.getByText('Not yet'));
    expect(await p).toBe(NOT_SAVED);
  });

  it('falls back to the browser confirm box without the dialog', async () => {
    const confirm = vi.fn(() => true);
    vi.stubGlobal('confirm', confirm);
    replies = [
      { ok: { needs_confirm: true, questions: [question('Q1')], warnings: [{ message: 'W1' }] } },
      { ok: 'done' },
    ];
    expect(await callApi('x.y', {})).toBe('done');
    expect(confirm).toHaveBeenCalledWith('Q1\n\nW1\n\nSave anyway?');
    expect(sent[1].args).toEqual({ confirmed: true });
  });
});

describe('errorText and flags', () => {
  it.each([
    ['text', 'Company not found: x', 'Company not found: x'],
    ['error object', new Error('Failed to fetch'), 'Failed to fetch'],
    ['number', 42, 'Something went wrong'],
    ['null', null, 'Something went wrong'],
    ['plain object', { what: 1 }, 'Something went wrong'],
  ])('%s', (_name, value, text) => {
    expect(errorText(value)).toBe(text);
  });

  it.each([
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', true],
    ['Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36', false],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15', false],
    [undefined, false],
  ])('linuxAgent(%s)', (ua, linux) => {
    expect(linuxAgent(ua)).toBe(linux);
  });
});
