import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RestorePanel, WelcomeScreen } from '../../src/WelcomeScreen';

beforeEach(() => {
  vi.stubGlobal('fetch', async (url: string) => {
    const cmd = url.replace('/api/', '');
    const ok =
      cmd === 'backup.find'
        ? [
            { path: '/b/2026-12-13 202312.tlwbackup', company: 'Harbor', made: '2026-12-13 202312' },
            { path: '/b/old.tlwbackup', company: 'Bay', made: '2026-03-05 09:07:00' },
          ]
        : {};
    return { json: async () => ({ ok }) } as Response;
  });
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe('the restore list', () => {
  it('shows each backup’s stored time the way the backups card does', async () => {
    render(<RestorePanel onRestored={() => {}} onBack={() => {}} />);
    fireEvent.change(screen.getByLabelText('Backup folder'), { target: { value: '/b' } });
    fireEvent.change(screen.getByLabelText('Recovery key'), { target: { value: 'KEY' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Find backups' })));
    const when = [...document.querySelectorAll('.found-row .sub')].map((e) => e.textContent);
    expect(when).toEqual(['Backed up Dec 13, 2026 at 8:23 PM', 'Backed up Mar 5, 2026 at 9:07 AM']);
  });
});

describe('older backups', () => {
  it('are reached from their company, and shown when its newest fails', async () => {
    const sent: { cmd: string; args: Record<string, unknown> }[] = [];
    vi.stubGlobal('fetch', async (url: string, init?: RequestInit) => {
      const cmd = url.replace('/api/', '');
      const args = init?.body ? JSON.parse(String(init.body)) : {};
      sent.push({ cmd, args });
      if (cmd === 'backup.restore' && args.path === '/b/new.tlwbackup')
        return { json: async () => ({ error: 'That backup file is damaged, so it can’t be restored.' }) } as Response;
      const ok =
        cmd === 'backup.find'
          ? [
              {
                path: '/b/new.tlwbackup',
                company: 'Harbor',
                made: '2026-12-13 202312',
                older: [
                  { path: '/b/mid.tlwbackup', made: '2026-12-12 081500' },
                  { path: '/b/old.tlwbackup', made: '' },
                ],
              },
              { path: '/b/bay.tlwbackup', company: 'Bay', made: '2026-03-05 090700', older: [] },
            ]
          : cmd === 'backup.restore'
            ? { id: 'c2', name: 'Harbor' }
            : {};
      return { json: async () => ({ ok }) } as Response;
    });
    const restored = vi.fn();
    render(<RestorePanel onRestored={restored} onBack={() => {}} />);
    fireEvent.change(screen.getByLabelText('Backup folder'), { target: { value: '/b' } });
    fireEvent.change(screen.getByLabelText('Recovery key'), { target: { value: 'KEY' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Find backups' })));
    // Only a company with older backups offers them, folded at first.
    const toggle = screen.getByRole('button', { name: 'Older backups (2)' });
    expect(toggle.getAttribute('aria-expanded')).toBe('false');
    expect(screen.queryByRole('list', { name: 'Older backups of Harbor' })).toBeNull();

    await act(async () => fireEvent.click(screen.getAllByRole('button', { name: 'Restore' })[0]));
    expect(screen.getByRole('alert').textContent).toBe('That backup file is damaged, so it can’t be restored.');
    expect(toggle.getAttribute('aria-expanded')).toBe('true');
    const older = screen.getByRole('list', { name: 'Older backups of Harbor' });
    const rows = [...older.querySelectorAll('li')];
    expect(rows.map((r) => r.querySelector('.sub')?.textContent)).toEqual([
      'Backed up Dec 12, 2026 at 8:15 AM',
      'Backed up Unknown date',
    ]);
    await act(async () => fireEvent.click(rows[0].querySelector('button')!));
    expect(sent.filter((s) => s.cmd === 'backup.restore').map((s) => s.args.path)).toEqual([
      '/b/new.tlwbackup',
      '/b/mid.tlwbackup',
    ]);
    expect(restored).toHaveBeenCalledWith({ id: 'c2', name: 'Harbor' });
  });
});

describe('the suggested folder', () => {
  it('never lands in the field once the user is in it', async () => {
    let answer: (v: unknown) => void = () => {};
    vi.stubGlobal('fetch', (url: string) =>
      url.endsWith('/backup.status')
        ? new Promise((resolve) => {
            answer = resolve;
          })
        : Promise.resolve({ json: async () => ({ ok: [] }) } as Response),
    );
    render(<RestorePanel onRestored={() => {}} onBack={() => {}} />);
    const field = screen.getByLabelText('Backup folder') as HTMLInputElement;
    fireEvent.focus(field);
    await act(async () => answer({ json: async () => ({ ok: { folder: '/suggested', destinations: [] } }) }));
    expect(field.value).toBe('');
  });

  it('fills an untouched field', async () => {
    vi.stubGlobal('fetch', async () => ({ json: async () => ({ ok: { folder: '/suggested', destinations: [] } }) }) as Response);
    render(<RestorePanel onRestored={() => {}} onBack={() => {}} />);
    const field = screen.getByLabelText('Backup folder') as HTMLInputElement;
    await act(async () => {});
    expect(field.value).toBe('/suggested');
  });
});

describe('Enter on the welcome screen', () => {
  it('creates the company from its name, and finds backups from either restore field', async () => {
    const sent: string[] = [];
    vi.stubGlobal('fetch', async (url: string) => {
      sent.push(url.replace('/api/', ''));
      return { json: async () => ({ ok: url.endsWith('backup.find') ? [] : { id: 'c9', name: 'Quay' } }) } as Response;
    });
    const created = vi.fn();
    render(<WelcomeScreen first={false} onCreated={created} onCancel={() => {}} />);
    const name = screen.getByLabelText('Company name');
    // No name yet: Enter does nothing, as the disabled button would.
    await act(async () => fireEvent.keyDown(name, { key: 'Enter' }));
    expect(sent).not.toContain('companies.create');
    fireEvent.change(name, { target: { value: 'Quay Street Repairs' } });
    await act(async () => fireEvent.keyDown(name, { key: 'Enter' }));
    expect(sent.filter((c) => c === 'companies.create')).toHaveLength(1);
    expect(created).toHaveBeenCalledTimes(1);
    cleanup();

    render(<RestorePanel onRestored={() => {}} onBack={() => {}} />);
    const folder = screen.getByLabelText('Backup folder');
    fireEvent.change(folder, { target: { value: '/b' } });
    fireEvent.change(screen.getByLabelText('Recovery key'), { target: { value: 'KEY' } });
    await act(async () => fireEvent.keyDown(folder, { key: 'Enter' }));
    expect(sent.filter((c) => c === 'backup.find')).toHaveLength(1);
  });
});
