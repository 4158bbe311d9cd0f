import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// Inside the desktop window: the bridge object exists before the page loads,
// so the screen offers the microphone.
interface Posted {
  cmd: string;
  payload: any;
  reply: (r: { ok?: unknown; error?: unknown }) => void;
}
let posted: Posted[] = [];
let AskScreen: typeof import('../../src/screens/Ask').AskScreen;

beforeEach(async () => {
  posted = [];
  (window as any).webkit = {
    messageHandlers: {
      tlw: {
        postMessage: (m: { cmd: string; payload: string }) => {
          const payload = JSON.parse(m.payload);
          if (m.cmd === 'api' && payload.cmd === 'assistant.status') return Promise.resolve(JSON.stringify({ ok: { connected: true } }));
          if (m.cmd === 'listen_stop') {
            posted.push({ cmd: m.cmd, payload, reply: () => {} });
            return Promise.resolve(JSON.stringify({ ok: null }));
          }
          return new Promise((resolve) => {
            posted.push({ cmd: m.cmd, payload, reply: (r) => resolve(JSON.stringify(r)) });
          });
        },
      },
    },
  };
  vi.resetModules();
  ({ AskScreen } = await import('../../src/screens/Ask'));
});
afterEach(() => {
  cleanup();
  delete (window as any).webkit;
});

const company = { id: 'c1', name: 'Harbor', industry: 'general', created_at: '2026-01-01' };
const emit = async (payload: unknown) =>
  act(async () => {
    window.__tlwEmit?.('voice', payload);
  });
const box = () => screen.getByLabelText('Your question for Orvo') as HTMLInputElement;
const asks = () => posted.filter((p) => p.cmd === 'api' && p.payload.cmd === 'assistant.ask');
const count = (cmd: string) => posted.filter((p) => p.cmd === cmd).length;

async function mount() {
  render(<AskScreen company={company} go={() => {}} bump={() => {}} version={0} params={{}} />);
  await act(async () => {});
}
async function pressMic() {
  await act(async () => {
    fireEvent.click(screen.getByRole('button', { name: /Ask out loud|Stop listening and ask/ }));
  });
}
async function startAnswered() {
  await act(async () => {
    posted.find((p) => p.cmd === 'listen_start')!.reply({ ok: null });
  });
}

describe('AskScreen voice', () => {
  it('a second press asks what was heard so far; the final line afterwards is ignored', async () => {
    await mount();
    await pressMic();
    await startAnswered();
    expect(box().placeholder).toBe('Listening…');
    expect(box().readOnly).toBe(true);
    expect(screen.getByText('Listening. Click the mic again when you’re done. Voice stays on your Mac.')).toBeTruthy();
    await emit({ text: ' Who owes', final: false });
    await emit({ text: ' Who owes us money? ', final: false });
    expect(box().value).toBe(' Who owes us money? ');
    await pressMic();
    expect(count('listen_stop')).toBe(1);
    expect(asks()).toHaveLength(1);
    expect(asks()[0].payload.args.question).toBe('Who owes us money?');
    await emit({ text: 'Who owes us money today', final: true });
    expect(asks()).toHaveLength(1);
    expect(box().value).toBe('Who owes us money?');
  });

  it('the companion\u2019s final line asks; an empty one only ends listening; its error is shown', async () => {
    await mount();
    await pressMic();
    await startAnswered();
    await emit({ text: '', final: true });
    expect(asks()).toHaveLength(0);
    expect(box().placeholder).toBe('Ask a question about your books');

    await pressMic();
    await act(async () => {
      posted.filter((p) => p.cmd === 'listen_start')[1].reply({ ok: null });
    });
    await emit({ error: 'Microphone access is off.' });
    expect(screen.getByRole('alert').textContent).toBe('Microphone access is off.');
    expect(box().readOnly).toBe(false);

    await pressMic();
    await act(async () => {
      posted.filter((p) => p.cmd === 'listen_start')[2].reply({ ok: null });
    });
    await emit({ text: 'How much cash do we have?', final: true });
    expect(asks()).toHaveLength(1);
    expect(asks()[0].payload.args.question).toBe('How much cash do we have?');
  });

  it('a recording stopped before it has started is stopped as soon as it starts', async () => {
    await mount();
    await pressMic();
    await pressMic(); // stop with nothing heard
    expect(count('listen_stop')).toBe(0); // no stop function yet
    await startAnswered();
    expect(count('listen_stop')).toBe(1);
    expect(box().readOnly).toBe(false);
  });

  it('inside the window on Linux the microphone is offered, the voice texts name the computer and what was heard waits to be sent', async () => {
    Object.defineProperty(window.navigator, 'userAgent', {
      value: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)',
      configurable: true,
    });
    try {
      vi.resetModules();
      ({ AskScreen } = await import('../../src/screens/Ask'));
      await mount();
      expect(screen.getByText('Voice stays on your computer')).toBeTruthy();
      await pressMic();
      await startAnswered();
      expect(count('listen_start')).toBe(1);
      expect(screen.getByText('Listening. Click the mic again when you’re done. Voice stays on your computer.')).toBeTruthy();

      // What was heard waits for the user: neither the final line nor a
      // second press asks it; the send button does.
      await emit({ text: 'What did we spend on rent in May?', final: true });
      expect(asks()).toHaveLength(0);
      expect(box().value).toBe('What did we spend on rent in May?');
      expect(box().readOnly).toBe(false);
      await pressMic();
      await act(async () => {
        posted.filter((p) => p.cmd === 'listen_start')[1].reply({ ok: null });
      });
      await emit({ text: 'Who owes us money', final: false });
      await act(async () => {
        fireEvent.click(screen.getByRole('button', { name: 'Stop listening' }));
      });
      expect(asks()).toHaveLength(0);
      // The question left in the box stays; what was heard follows it.
      expect(box().value).toBe('What did we spend on rent in May? Who owes us money');
      await act(async () => {
        fireEvent.click(screen.getByRole('button', { name: 'Ask Orvo' }));
      });
      expect(asks()).toHaveLength(1);
      expect(asks()[0].payload.args.question).toBe('What did we spend on rent in May? Who owes us money');
    } finally {
      delete (window.navigator as any).userAgent;
    }
  });

  it('a failed start ends listening and shows the sentence', async () => {
    await mount();
    await pressMic();
    await act(async () => {
      posted.find((p) => p.cmd === 'listen_start')!.reply({ error: "Voice isn't available in this build. You can type your question." });
    });
    expect(screen.getByRole('alert').textContent).toBe("Voice isn't available in this build. You can type your question.");
    expect(box().placeholder).toBe('Ask a question about your books');
  });

  // Whatever the microphone does, the box keeps what it held.
  const outcomes: [string, () => Promise<void>, string][] = [
    [
      'the start fails',
      () => act(async () => posted.find((p) => p.cmd === 'listen_start')!.reply({ error: 'No microphone was found.' })),
      'What did we spend on fuel?',
    ],
    [
      'the companion reports an error',
      async () => {
        await startAnswered();
        await emit({ error: 'The microphone is not working.' });
      },
      'What did we spend on fuel?',
    ],
    [
      'nothing is heard',
      async () => {
        await startAnswered();
        await emit({ text: '', final: false });
        await pressMic();
      },
      'What did we spend on fuel?',
    ],
    [
      'speech is heard and the recording errs',
      async () => {
        await startAnswered();
        await emit({ text: 'in March', final: false });
        await emit({ error: 'The microphone is not working.' });
      },
      'What did we spend on fuel? in March',
    ],
  ];
  it.each(outcomes)('typed text stays in the box when %s', async (_what, outcome, after) => {
    await mount();
    fireEvent.change(box(), { target: { value: 'What did we spend on fuel? ' } });
    await pressMic();
    expect(box().value).toBe('What did we spend on fuel? ');
    await outcome();
    expect(box().value.trimEnd()).toBe(after);
    expect(box().readOnly).toBe(false);
  });

  it('a question a suggestion put in the box stays when the microphone fails', async () => {
    await mount();
    const chip = screen.getAllByRole('button').find((b) => b.classList.contains('ask-chip'))!;
    const question = chip.textContent!;
    await act(async () => {
      fireEvent.click(chip);
    });
    await act(async () => {
      asks()[0].reply({ error: 'The assistant is busy.' });
    });
    expect(box().value).toBe(question);
    await pressMic();
    await act(async () => posted.find((p) => p.cmd === 'listen_start')!.reply({ error: 'No microphone was found.' }));
    expect(box().value).toBe(question);
    expect(screen.getByRole('alert').textContent).toBe('No microphone was found.');
  });
});
