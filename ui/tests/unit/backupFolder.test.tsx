import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// Inside the desktop window, "Another folder…" asks the desktop's folder
// chooser through the bridge; the field stays for typing either way.
let sent: string[] = [];
let chosen: string | null = null;
let mod: typeof import('../../src/screens/SettingsCards');
let Toast: typeof import('../../src/widgets/Toast');

beforeEach(async () => {
  sent = [];
  (window as any).webkit = {
    messageHandlers: {
      tlw: {
        postMessage: async (m: { cmd: string; payload: string }) => {
          const p = JSON.parse(m.payload);
          sent.push(m.cmd === 'api' ? p.cmd : m.cmd);
          if (m.cmd === 'pick_folder') return JSON.stringify({ ok: chosen === null ? null : { path: chosen } });
          if (p.cmd === 'backup.status')
            return JSON.stringify({ ok: { enabled: false, folder: null, last_backup: null, last_error: null, destinations: [] } });
          return JSON.stringify({ ok: null });
        },
      },
    },
  };
  vi.resetModules();
  mod = await import('../../src/screens/SettingsCards');
  Toast = await import('../../src/widgets/Toast');
});
afterEach(() => {
  cleanup();
  delete (window as any).webkit;
});

describe('a backup folder', () => {
  const cases = [
    { name: 'chosen in the desktop chooser fills the field', pick: '/home/you/Dropbox/Backups', field: '/home/you/Dropbox/Backups', ready: true },
    { name: 'a cancelled chooser leaves the field to type in', pick: null, field: '', ready: false },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      chosen = c.pick;
      render(
        <Toast.ToastHost>
          <mod.BackupsCard />
        </Toast.ToastHost>,
      );
      const another = await screen.findByRole('button', { name: 'Another folder…' });
      await act(async () => fireEvent.click(another));
      expect(sent.filter((s) => s === 'pick_folder')).toHaveLength(1);
      const field = screen.getByRole('textbox', { name: 'Folder' }) as HTMLInputElement;
      expect(field.value).toBe(c.field);
      const here = screen.getByRole('button', { name: 'Back up here' }) as HTMLButtonElement;
      expect(here.disabled).toBe(!c.ready);
      fireEvent.change(field, { target: { value: '/srv/typed' } });
      expect(here.disabled).toBe(false);
      // Pressed again, the field closes without asking the chooser.
      await act(async () => fireEvent.click(another));
      expect(screen.queryByRole('textbox', { name: 'Folder' })).toBeNull();
      expect(sent.filter((s) => s === 'pick_folder')).toHaveLength(1);
    });
  }
});
