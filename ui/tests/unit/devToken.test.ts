import {afterEach, expect, it, vi} from 'vitest';

// Outside the window the page reaches `tlw-dev serve`, which runs a command
// only for the token printed in the address it gives: `/#token=…`.
let seen: (string|undefined)[] = [];
let status = 200;

function stubServer() {
  seen = [];
  vi.stubGlobal('fetch', async (_url: string, init: RequestInit) => {
    seen.push((init.headers as Record<string, string>).Authorization);
    return {status, json: async () => (status === 401 ? null : {ok: true})} as Response;
  });
}

// Loads the call layer afresh, as opening the address in a tab does.
async function open(address: string) {
  window.history.replaceState(null, '', address);
  vi.resetModules();
  return import('../../src/api');
}

afterEach(() => {
  vi.unstubAllGlobals();
  window.sessionStorage.clear();
  window.history.replaceState(null, '', '/');
  status = 200;
});

it('takes the token from the address into the page\'s memory only: a reload has to give it again', async () => {
  stubServer();
  let api = await open('/#token=0123abcd');
  expect(window.location.href.includes('0123abcd')).toBe(false);
  await api.callApi('companies.list');
  await api.callApi('settings.get', {company: 'c'});
  // Nothing a later page of this origin can read holds it.
  for (const store of [window.sessionStorage, window.localStorage]) {
    for (let k = 0; k < store.length; ++k) expect(store.getItem(store.key(k)!)).not.toContain('0123abcd');
  }
  expect(document.cookie).not.toContain('0123abcd');
  // Reloaded: the token went with the page; the server refuses, and the page says what to open.
  status = 401;
  api = await open('/#home');
  await expect(api.callApi('companies.list')).rejects.toBe(api.NO_TOKEN);
  expect(seen).toEqual(['Bearer 0123abcd', 'Bearer 0123abcd', undefined]);
  expect(window.location.hash).toBe('#home');
});

it('a token an earlier page kept for the tab is neither sent nor kept', async () => {
  stubServer();
  window.sessionStorage.setItem('tlw:dev-token', '0123abcd');
  const api = await open('/');
  await api.callApi('companies.list');
  expect(seen).toEqual([undefined]);
  expect(window.sessionStorage.getItem('tlw:dev-token')).toBeNull();
});

it('a request the server refuses for want of the token says what to open', async () => {
  stubServer();
  status = 401;
  const api = await open('/');
  await expect(api.callApi('companies.list')).rejects.toBe(api.NO_TOKEN);
  expect(seen).toEqual([undefined]);
});
