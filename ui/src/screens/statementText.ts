// The text of a chosen statement file. Banks and older Windows programs still
// write Windows-1252 or Latin-1; reading those bytes as UTF-8 would store
// "Caf\uFFFD" for "Café".

/** The character set a statement declares in its head: an OFX CHARSET or ENCODING header, or an XML encoding. */
export function declaredCharset(head: string): string | null {
  const xml = /<\?xml[^>]*\bencoding\s*=\s*["']([^"']+)["']/i.exec(head);
  if (xml) return xml[1];
  const charset = /^\s*CHARSET\s*:\s*([^\s<]+)/im.exec(head)?.[1];
  // OFX names Windows code pages by number (CHARSET:1252).
  if (charset && charset.toUpperCase() !== 'NONE') return /^\d+$/.test(charset) ? 'windows-' + charset : charset;
  const encoding = /^\s*ENCODING\s*:\s*([^\s<]+)/im.exec(head)?.[1];
  if (encoding && encoding.toUpperCase() !== 'USASCII') return encoding;
  return null;
}

// Windows-1252's characters for the bytes 0x80-0x9F (Latin-1 has control
// codes there); every other byte is the character of the same code.
const CP1252_80 = '\u20AC\x81\u201A\u0192\u201E\u2026\u2020\u2021\u02C6\u2030\u0160\u2039\u0152\x8D\u017D\x8F' +
  '\x90\u2018\u2019\u201C\u201D\u2022\u2013\u2014\u02DC\u2122\u0161\u203A\u0153\x9D\u017E\u0178';

/** Windows-1252 text, decoded here: some engines' TextDecoder reads that label as Latin-1. */
function windows1252(bytes: Uint8Array): string {
  const parts: string[] = [];
  for (let at = 0; at < bytes.length; at += 8192) {
    const codes = Array.from(bytes.subarray(at, at + 8192), (b) => (b >= 0x80 && b < 0xa0 ? CP1252_80.charCodeAt(b - 0x80) : b));
    parts.push(String.fromCharCode(...codes));
  }
  return parts.join('');
}

/** The bytes as text: UTF-8 when they are valid UTF-8 (a leading byte order mark dropped), else the declared charset, else Windows-1252. */
export function decodeStatement(bytes: Uint8Array): string {
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    // Not UTF-8, whatever the file says.
  }
  const declared = declaredCharset(windows1252(bytes.subarray(0, 2000)));
  if (declared) {
    try {
      const decoder = new TextDecoder(declared);
      // Latin-1 and ASCII labels mean Windows-1252, as in browsers.
      if (decoder.encoding !== 'utf-8' && decoder.encoding !== 'windows-1252') return decoder.decode(bytes);
    } catch {
      // A charset the browser doesn't know.
    }
  }
  return windows1252(bytes);
}

/** Reads a chosen statement file as decodeStatement does. */
export async function readStatementFile(file: File): Promise<string> {
  return decodeStatement(new Uint8Array(await file.arrayBuffer()));
}
