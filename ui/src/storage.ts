// The page's local storage: keys are "tlw:" followed by a name. Failures are
// silent; the choice is then simply not remembered.

export function readStored(name: string): string | null {
  try {
    return window.localStorage.getItem('tlw:' + name);
  } catch {
    return null;
  }
}

export function writeStored(name: string, value: string): void {
  try {
    window.localStorage.setItem('tlw:' + name, value);
  } catch {
    // Storage unavailable or full.
  }
}
