import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ToastHost, useToast, type ToastAction } from '../../src/widgets/Toast';

let show: (message: string, action?: ToastAction) => void = () => {};
function Grab() {
  show = useToast();
  return null;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('ToastHost', () => {
  it('shows one toast at a time for its time, always in the same place', () => {
    const { container } = render(
      <ToastHost>
        <Grab />
      </ToastHost>,
    );
    const place = container.querySelector('.toast-place');
    const text = () => screen.queryByRole('status')?.textContent ?? null;
    const run = vi.fn();

    act(() => show('Saved.'));
    expect(text()).toBe('Saved.');
    act(() => void vi.advanceTimersByTime(3000));
    // A new toast replaces the old one and starts its own time.
    act(() => show('Filed under Rent.', { label: 'Always file ACME here', run }));
    act(() => void vi.advanceTimersByTime(5900));
    expect(text()).toBe('Filed under Rent.Always file ACME here');
    act(() => void vi.advanceTimersByTime(100));
    expect(text()).toBeNull();

    act(() => show('Filed under Rent.', { label: 'Always file ACME here', run }));
    fireEvent.click(screen.getByRole('button', { name: 'Always file ACME here' }));
    expect(run).toHaveBeenCalledTimes(1);
    expect(text()).toBeNull();
    act(() => show('Saved.'));
    act(() => void vi.advanceTimersByTime(3500));
    expect(text()).toBeNull();

    // The place itself never went: in the desktop window removing a fixed
    // element repaints the whole window.
    expect(container.querySelector('.toast-place')).toBe(place);
    expect(place?.isConnected).toBe(true);
  });
});
