import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AskScreen } from '../../src/screens/Ask';
import { answerBlocks, jsonText, sharedSummary } from '../../src/screens/askLogic';

describe('answerBlocks', () => {
  const cases: { name: string; text: string; want: unknown }[] = [
    {
      name: 'heading, list, closing paragraph',
      text: '  Here is what I found:\n- Rent $1,200\n- Software $300\n\nThat is all.  ',
      want: [
        { kind: 'p', lines: ['Here is what I found:'] },
        { kind: 'ul', items: ['Rent $1,200', 'Software $300'] },
        { kind: 'p', lines: ['That is all.'] },
      ],
    },
    {
      name: 'numbers and a hyphen without space stay paragraph lines',
      text: '1. First\n-not a list\n• bullet\n* star\nafter',
      want: [
        { kind: 'p', lines: ['1. First', '-not a list'] },
        { kind: 'ul', items: ['bullet', 'star'] },
        { kind: 'p', lines: ['after'] },
      ],
    },
    { name: 'blank lines with spaces split blocks', text: 'a\n   \nb', want: [{ kind: 'p', lines: ['a'] }, { kind: 'p', lines: ['b'] }] },
  ];
  for (const c of cases) it(c.name, () => expect(answerBlocks(c.text)).toEqual(c.want));

  it('lookup summaries and data', () => {
    expect(sharedSummary(1)).toBe('What Orvo saw (1 lookup)');
    expect(sharedSummary(2)).toBe('What Orvo saw (2 lookups)');
    expect(jsonText({ a: [1] })).toBe('{\n  "a": [\n    1\n  ]\n}');
    expect(jsonText(undefined)).toBe('undefined');
  });
});

// Commands answer when the test says so, in any order.
interface Call {
  cmd: string;
  args: any;
  reply: (r: { ok?: unknown; error?: unknown }) => void;
}
let calls: Call[] = [];
let statusReply: unknown = { ok: { connected: true } };

beforeEach(() => {
  calls = [];
  statusReply = { ok: { connected: true } };
  vi.stubGlobal('fetch', (url: string, init: RequestInit) => {
    const cmd = url.replace('/api/', '');
    if (cmd === 'assistant.status') return Promise.resolve({ json: async () => statusReply } as Response);
    return new Promise((resolve) => {
      calls.push({ cmd, args: JSON.parse(String(init.body)), reply: (r) => resolve({ json: async () => r } as Response) });
    });
  });
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const company = { id: 'c1', name: 'Harbor', industry: 'general', created_at: '2026-01-01' };
const answer = (text: string, messages: unknown[], shared: unknown[] = []) => ({ ok: { text, shared, messages } });

async function mount(go = vi.fn()) {
  render(<AskScreen company={company} go={go} bump={() => {}} version={0} params={{}} />);
  await act(async () => {});
  return go;
}

const box = () => screen.getByLabelText('Your question for Orvo') as HTMLInputElement;
async function send(text: string) {
  fireEvent.change(box(), { target: { value: text } });
  await act(async () => {
    fireEvent.submit(box().form!);
  });
}
async function reply(i: number, r: { ok?: unknown; error?: unknown }) {
  await act(async () => {
    calls[i].reply(r);
  });
}

describe('AskScreen conversation', () => {
  it('sends trimmed questions with the last answer\u2019s messages, and drops a cancelled answer', async () => {
    await mount();
    await send('  Who owes us money?  ');
    expect(calls[0].args).toEqual({ company: 'c1', question: 'Who owes us money?', messages: [] });
    expect(box().value).toBe('Who owes us money?');
    expect(box().disabled).toBe(true);

    fireEvent.click(screen.getByText('Cancel'));
    expect(box().value).toBe('Who owes us money?');
    await send('How much cash do we have?');
    await reply(0, answer('stale answer', ['m-stale']));
    expect(screen.queryByText('stale answer')).toBeNull();
    expect(screen.getByText('Orvo is looking that up…')).toBeTruthy();

    await reply(1, answer('You have $5,000.', ['m1', 'm2'], [{ tool: 't', what: 'Bank balances', data: { a: 1 } }]));
    expect(screen.getByText('You have $5,000.')).toBeTruthy();
    expect(screen.getByText('What Orvo saw (1 lookup)')).toBeTruthy();
    expect(box().value).toBe('');

    await send('And last month?');
    expect(calls[2].args.messages).toEqual(['m1', 'm2']);
    await reply(2, answer('Less.', ['m3']));
    expect(screen.getAllByText('Nothing from your books was shared for this answer.')).toHaveLength(1);
  });

  it('a failure keeps the question for another try and leaves the conversation as it was', async () => {
    await mount();
    await send('Profit?');
    await reply(0, { error: 'Orvo is busy right now.' });
    expect(screen.getByRole('alert').textContent).toBe('Orvo is busy right now.');
    expect(box().value).toBe('Profit?');
    expect(box().getAttribute('aria-invalid')).toBe('true');
    await act(async () => {
      fireEvent.submit(box().form!);
    });
    expect(calls[1].args.question).toBe('Profit?');
    expect(calls[1].args.messages).toEqual([]);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('a new conversation forgets the turns and drops a pending answer', async () => {
    await mount();
    await send('One');
    await reply(0, answer('First answer', ['m1']));
    await send('Two');
    fireEvent.click(screen.getByText('New conversation'));
    expect(screen.getByText('That conversation is forgotten.')).toBeTruthy();
    expect(screen.queryByText('First answer')).toBeNull();
    await reply(1, answer('late', ['m2']));
    expect(screen.queryByText('late')).toBeNull();
    await act(async () => {
      fireEvent.click(screen.getByText('Who owes us money?'));
    });
    expect(calls[2].args).toEqual({ company: 'c1', question: 'Who owes us money?', messages: [] });
    expect(screen.queryByText('That conversation is forgotten.')).toBeNull();
  });

  it('questions are cut to 2,000 characters', async () => {
    await mount();
    expect(box().maxLength).toBe(2000);
    await send('x'.repeat(2500));
    expect(calls[0].args.question).toHaveLength(2000);
  });

  it('without a key shows the introduction, whose button opens Settings; no microphone outside the shell', async () => {
    statusReply = { ok: { connected: false } };
    const go = await mount();
    expect(screen.queryByLabelText('Ask out loud')).toBeNull();
    fireEvent.click(screen.getByText('Add your Claude key in Settings'));
    expect(go).toHaveBeenCalledWith('settings', { card: 'assistant' });
  });

  it('a failed status shows only its sentence', async () => {
    statusReply = { error: 'Keychain error: locked' };
    await mount();
    expect(screen.getByText('Keychain error: locked')).toBeTruthy();
    expect(screen.queryByLabelText('Your question for Orvo')).toBeNull();
  });
});
