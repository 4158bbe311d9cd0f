// Line icons on a 24 × 24 grid, stroked in the current text colour.

const PATHS = {
  home: 'M3 10.5 12 3l9 7.5M5 9v11h14V9M10 20v-6h4v6',
  tx: 'M7 20V4M3 8l4-4 4 4M17 4v16M13 16l4 4 4-4',
  reports: 'M3 21h18M6 17v-5M11 17V7M16 17v-8M21 17V4',
  bank: 'M3 10 12 4l9 6H3zM5 10v8M9.5 10v8M14.5 10v8M19 10v8M3 21h18M3 18h18',
  tag: 'M3 12V4a1 1 0 0 1 1-1h8l9 9-9 9-9-9zM8 8h.01',
  settings: 'M4 6h16M4 12h16M4 18h16M9 6m-2 0a2 2 0 1 0 4 0a2 2 0 1 0-4 0M15 12m-2 0a2 2 0 1 0 4 0a2 2 0 1 0-4 0M8 18m-2 0a2 2 0 1 0 4 0a2 2 0 1 0-4 0',
  lock: 'M6 11h12v10H6zM8 11V7a4 4 0 0 1 8 0v4M12 15v2',
  chev: 'M6 9l6 6 6-6',
  check: 'M5 12.5l4.5 4.5L19 7',
  x: 'M6 6l12 12M18 6 6 18',
  search: 'M11 11m-7 0a7 7 0 1 0 14 0a7 7 0 1 0-14 0M16.5 16.5 21 21',
  upload: 'M12 16V4M7 9l5-5 5 5M4 20h16',
  sync: 'M20 12a8 8 0 0 1-14 5.3M4 12a8 8 0 0 1 14-5.3M18 3v4h-4M6 21v-4h4',
  plus: 'M12 5v14M5 12h14',
  link: 'M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1',
  alert: 'M12 12m-9 0a9 9 0 1 0 18 0a9 9 0 1 0-18 0M12 7.5v5.5M12 16.5h.01',
  swap: 'M4 8h15M15 4l4 4-4 4M20 16H5M9 12l-4 4 4 4',
  printer: 'M7 9V3h10v6M7 17H4v-7a1 1 0 0 1 1-1h14a1 1 0 0 1 1 1v7h-3M7 14h10v7H7z',
  invoice: 'M6 3h9l4 4v14H6zM15 3v4h4M9 12h7M9 16h7',
  download: 'M12 4v12M7 11l5 5 5-5M4 20h16',
  mic: 'M9 5a3 3 0 0 1 6 0v6a3 3 0 0 1-6 0zM5 11a7 7 0 0 0 14 0M12 18v3M8 21h8',
  chat: 'M4 5h16v11H9l-5 4z',
  card: 'M3 6h18v12H3zM3 10h18M7 15h3',
  cloud: 'M7 18a4 4 0 0 1-.5-8A6 6 0 0 1 18 9a4.5 4.5 0 0 1-.5 9z',
  shield: 'M12 3l8 3v6c0 4.5-3.4 8-8 9-4.6-1-8-4.5-8-9V6z',
  send: 'M21 3 10 14M21 3l-7 18-4-7-7-4z',
  quote: 'M6 3h9l4 4v14H6zM15 3v4h4M9 11h.01M9 14h7M9 17h7',
} as const;

export type IconName = keyof typeof PATHS;

// Each icon is a box painted in the text colour through its drawing as a
// mask: a table of rows with icons lays out and paints faster than with an
// inline SVG per icon.
const masks = new Map<string, string>();
function maskOf(name: IconName, stroke: number): string {
  const key = name + ' ' + stroke;
  let url = masks.get(key);
  if (url === undefined) {
    const svg =
      '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="' +
      stroke +
      '" stroke-linecap="round" stroke-linejoin="round"><path d="' +
      PATHS[name] +
      '"/></svg>';
    url = 'url("data:image/svg+xml,' + encodeURIComponent(svg) + '")';
    masks.set(key, url);
  }
  return url;
}

export function Icon({ name, size = 18, stroke = 1.8 }: { name: IconName; size?: number; stroke?: number }) {
  const mask = maskOf(name, stroke);
  return (
    <span className="icon" aria-hidden="true" style={{ width: size, height: size, WebkitMaskImage: mask, maskImage: mask }} />
  );
}
