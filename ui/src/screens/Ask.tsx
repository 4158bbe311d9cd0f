import { useEffect, useId, useRef, useState } from 'react';
import { callApi, errorText, machineWord, startVoice, voiceAsksAtOnce, voiceAvailable } from '../api';
import type { ScreenProps } from '../screenProps';
import { Icon } from '../widgets/Icon';
import { Loading } from '../widgets/Loading';
import { answerBlocks, jsonText, sharedSummary, withHeard } from './askLogic';

export const QUESTION_LIMIT = 2000;

export const ASK_EXAMPLES = [
  'What did we spend on software last quarter?',
  'Who owes us money?',
  'How much cash do we have?',
  'What was our profit last month?',
  'Which vendors did we pay the most this year?',
];

interface Shared {
  tool: string;
  what: string;
  data: unknown;
}

interface Answer {
  text: string;
  shared: Shared[];
  messages: unknown[];
}

interface Turn {
  id: number;
  question: string;
  answer: Answer;
}

function AnswerText({ text }: { text: string }) {
  return (
    <div className="ask-text">
      {answerBlocks(text).map((b, i) =>
        b.kind === 'p' ? (
          <p key={i}>
            {b.lines.map((l, j) => (
              <span key={j}>
                {j > 0 && <br />}
                {l}
              </span>
            ))}
          </p>
        ) : (
          <ul key={i}>
            {b.items.map((it, j) => (
              <li key={j}>{it}</li>
            ))}
          </ul>
        ),
      )}
    </div>
  );
}

function SharedLookups({ shared }: { shared: Shared[] }) {
  if (shared.length === 0) {
    return (
      <p className="ask-shared-none">
        <Icon name="shield" size={14} /> Nothing from your books was shared for this answer.
      </p>
    );
  }
  return (
    <details className="ask-shared">
      <summary>
        <Icon name="shield" size={14} /> {sharedSummary(shared.length)}
      </summary>
      <ol>
        {shared.map((s, i) => (
          <li key={i}>
            <details>
              <summary>{s.what}</summary>
              <pre className="ask-json" tabIndex={0} aria-label={'Data shared for: ' + s.what}>
                {jsonText(s.data)}
              </pre>
            </details>
          </li>
        ))}
      </ol>
    </details>
  );
}

/** Questions about the books, typed or spoken, answered as a conversation. */
export function AskScreen({ company, go }: ScreenProps) {
  const [connected, setConnected] = useState<boolean | null>(null);
  const [statusError, setStatusError] = useState<string | null>(null);
  const [turns, setTurns] = useState<Turn[]>([]);
  const [box, setBox] = useState('');
  const [pending, setPending] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [forgotten, setForgotten] = useState(false);
  const [listening, setListening] = useState(false);
  const [focusTick, setFocusTick] = useState(0);

  // Late answers and voice events apply only while their number is current.
  const askNo = useRef(0);
  const voiceNo = useRef(0);
  const turnNo = useRef(1);
  const pendingRef = useRef<string | null>(null);
  const conversation = useRef<unknown[]>([]);
  const stopFn = useRef<(() => void) | null>(null);
  const heard = useRef('');
  // What the box held when the recording began: what is heard is added to
  // it, so nothing typed is lost whatever the microphone does.
  const before = useRef('');
  const input = useRef<HTMLInputElement>(null);
  const end = useRef<HTMLDivElement>(null);
  const errorId = useId();

  useEffect(() => {
    callApi<{ connected: boolean }>('assistant.status')
      .then((r) => setConnected(r?.connected === true))
      .catch((e) => setStatusError(errorText(e)));
    return () => {
      askNo.current += 1;
      voiceNo.current += 1;
      stopFn.current?.();
      stopFn.current = null;
    };
  }, []);

  useEffect(() => {
    if (focusTick > 0) input.current?.focus();
  }, [focusTick]);

  useEffect(() => {
    end.current?.scrollIntoView?.({ block: 'end', behavior: 'smooth' });
  }, [turns.length, pending]);

  const focusInput = () => setFocusTick((n) => n + 1);

  const setPendingBoth = (q: string | null) => {
    pendingRef.current = q;
    setPending(q);
  };

  const ask = (text: string) => {
    const question = text.trim().slice(0, QUESTION_LIMIT);
    if (question === '' || pendingRef.current !== null) return;
    const n = ++askNo.current;
    setError(null);
    setForgotten(false);
    setBox(question);
    setPendingBoth(question);
    callApi<Answer>('assistant.ask', { company: company.id, question, messages: conversation.current })
      .then((answer) => {
        if (n !== askNo.current) return;
        setTurns((t) => [...t, { id: turnNo.current++, question, answer }]);
        conversation.current = Array.isArray(answer?.messages) ? answer.messages : [];
        setBox('');
      })
      .catch((e) => {
        if (n !== askNo.current) return;
        setError(errorText(e));
      })
      .finally(() => {
        if (n !== askNo.current) return;
        setPendingBoth(null);
        focusInput();
      });
  };

  const stopListening = () => {
    voiceNo.current += 1;
    stopFn.current?.();
    stopFn.current = null;
    setListening(false);
  };

  // askNow false: the heard text stays in the box until the user sends it.
  const stopAndAsk = (askNow = true) => {
    const text = withHeard(before.current, heard.current).trim();
    stopListening();
    setBox(text);
    if (text !== '' && askNow) ask(text);
    else focusInput();
  };

  const cancel = () => {
    askNo.current += 1;
    setPendingBoth(null);
    focusInput();
  };

  const newConversation = () => {
    askNo.current += 1;
    stopListening();
    setTurns([]);
    conversation.current = [];
    setBox('');
    setPendingBoth(null);
    setError(null);
    setForgotten(true);
    focusInput();
  };

  const submit = () => {
    if (listening) stopAndAsk();
    else ask(box);
  };

  const mic = async () => {
    if (listening) {
      stopAndAsk(voiceAsksAtOnce);
      return;
    }
    if (pendingRef.current !== null) return;
    const n = ++voiceNo.current;
    heard.current = '';
    before.current = box;
    setError(null);
    setListening(true);
    try {
      const stop = await startVoice(
        (text, final) => {
          if (n !== voiceNo.current) return;
          heard.current = text;
          setBox(withHeard(before.current, text).slice(0, QUESTION_LIMIT));
          if (final) stopAndAsk(voiceAsksAtOnce);
        },
        (message) => {
          if (n !== voiceNo.current) return;
          stopListening();
          setError(message);
        },
      );
      if (n !== voiceNo.current) stop();
      else stopFn.current = stop;
    } catch (e) {
      if (n !== voiceNo.current) return;
      setListening(false);
      setError(errorText(e));
    }
  };

  const header = (
    <div className="page-head">
      <div>
        <h1>Ask Orvo</h1>
        <p>{company.name}</p>
      </div>
      {connected === true && (turns.length > 0 || pending !== null) && (
        <button type="button" className="btn" onClick={newConversation}>
          <Icon name="plus" size={16} />
          New conversation
        </button>
      )}
    </div>
  );

  if (statusError !== null) {
    return (
      <div className="page ask">
        {header}
        <p className="error">{statusError}</p>
      </div>
    );
  }
  if (connected === null) {
    return (
      <div className="page ask">
        {header}
        <Loading />
      </div>
    );
  }
  if (connected === false) {
    return (
      <div className="page ask">
        {header}
        <div className="card" style={{ maxWidth: 560, margin: '0 auto' }}>
          <div className="card-body ask-intro" style={{ justifyItems: 'center', textAlign: 'center' }}>
            <span className="ico info" style={{ width: 46, height: 46, borderRadius: '50%' }}>
              <Icon name="chat" size={22} />
            </span>
            <strong>Ask questions about your books</strong>
            <p>
              Ask “{ASK_EXAMPLES[0]}” out loud or type it, and Orvo gives you a straight answer from your books.
            </p>
            <div className="ask-promises" style={{ textAlign: 'left' }}>
              <div style={{ display: 'flex', gap: 8, fontSize: 13 }}>
                <span style={{ color: 'var(--brand)' }}>
                  <Icon name="shield" size={16} />
                </span>
                <span>Only what one answer needs is shared. Never account numbers, logins or the full ledger.</span>
              </div>
              <div style={{ display: 'flex', gap: 8, fontSize: 13 }}>
                <span style={{ color: 'var(--brand)' }}>
                  <Icon name="lock" size={16} />
                </span>
                <span>No memory. Each conversation is forgotten when you close it.</span>
              </div>
              <div style={{ display: 'flex', gap: 8, fontSize: 13 }}>
                <span style={{ color: 'var(--brand)' }}>
                  <Icon name="search" size={16} />
                </span>
                <span>Every answer shows exactly what was shared to produce it.</span>
              </div>
              {voiceAvailable && (
                <div style={{ display: 'flex', gap: 8, fontSize: 13 }}>
                  <span style={{ color: 'var(--brand)' }}>
                    <Icon name="mic" size={16} />
                  </span>
                  <span>Voice is turned into text on your {machineWord}, not in the cloud.</span>
                </div>
              )}
            </div>
            <button type="button" className="btn btn-primary btn-lg" onClick={() => go('settings', { card: 'assistant' })}>
              Add your Claude key in Settings
            </button>
          </div>
        </div>
      </div>
    );
  }

  const busy = pending !== null;
  return (
    <div className="page ask" style={{ maxWidth: 820 }}>
      {header}
      <div className="ask-transcript" aria-live="polite" aria-busy={busy}>
        {turns.length === 0 && !busy && (
          <div className="ask-start">
            {forgotten && (
              <p className="ask-cleared" role="status" style={{ color: 'var(--good)' }}>
                That conversation is forgotten.
              </p>
            )}
            <p className="ask-start-lead">Ask anything about <bdi>{company.name}</bdi>'s books. Try one of these:</p>
            <div className="ask-chips">
              {ASK_EXAMPLES.map((q) => (
                <button key={q} type="button" className="ask-chip" disabled={listening} onClick={() => ask(q)}>
                  {q}
                </button>
              ))}
            </div>
          </div>
        )}
        {turns.map((t) => (
          <div className="ask-turn" key={t.id}>
            <div className="ask-q" style={{ whiteSpace: 'pre-wrap' }}>
              <span className="sr-only">You asked: </span>
              {t.question}
            </div>
            <div className="ask-a">
              <span className="ask-avatar" aria-hidden="true">
                O
              </span>
              <div className="ask-a-body">
                <span className="sr-only">Orvo: </span>
                <AnswerText text={t.answer?.text ?? ''} />
                <SharedLookups shared={Array.isArray(t.answer?.shared) ? t.answer.shared : []} />
              </div>
            </div>
          </div>
        ))}
        {busy && (
          <div className="ask-turn">
            <div className="ask-q" style={{ whiteSpace: 'pre-wrap' }}>
              <span className="sr-only">You asked: </span>
              {pending}
            </div>
            <div className="ask-a">
              <span className="ask-avatar" aria-hidden="true">
                O
              </span>
              <div className="ask-a-body ask-thinking">
                <span className="ask-dots" aria-hidden="true">
                  <span />
                  <span />
                  <span />
                </span>
                <span>Orvo is looking that up…</span>
                <button type="button" className="btn ask-cancel" onClick={cancel}>
                  Cancel
                </button>
              </div>
            </div>
          </div>
        )}
        <div ref={end} />
      </div>
      <div className="ask-compose">
        <form
          className="ask-row"
          onSubmit={(e) => {
            e.preventDefault();
            submit();
          }}
        >
          <input
            ref={input}
            className="field ask-input"
            aria-label="Your question for Orvo"
            maxLength={QUESTION_LIMIT}
            autoFocus
            autoComplete="off"
            placeholder={listening ? 'Listening…' : 'Ask a question about your books'}
            disabled={busy}
            readOnly={listening}
            aria-invalid={error !== null}
            aria-describedby={error !== null ? errorId : undefined}
            value={box}
            onChange={(e) => {
              setBox(e.target.value);
              setError(null);
            }}
          />
          {voiceAvailable && (
            <button
              type="button"
              className={'btn ask-mic' + (listening ? ' on' : '')}
              aria-pressed={listening}
              aria-label={listening ? (voiceAsksAtOnce ? 'Stop listening and ask' : 'Stop listening') : 'Ask out loud'}
              disabled={busy}
              onClick={mic}
            >
              <Icon name="mic" size={18} />
            </button>
          )}
          <button
            type="submit"
            className="btn btn-primary ask-send"
            aria-label="Ask Orvo"
            disabled={busy || (!listening && box.trim() === '')}
          >
            <Icon name="send" size={16} />
          </button>
        </form>
        {error !== null && (
          <p className="ask-error" id={errorId} role="alert">
            {error}
          </p>
        )}
        {voiceAvailable && (
          <p className="ask-voice-note">
            {listening
              ? `Listening. Click the mic again when you’re done. Voice stays on your ${machineWord}.`
              : `Voice stays on your ${machineWord}`}
          </p>
        )}
        <p className="ask-privacy">
          <Icon name="lock" size={14} /> Orvo looks things up on your {machineWord} and shares only what one answer needs.
          Nothing is kept after you close this.
        </p>
      </div>
    </div>
  );
}
