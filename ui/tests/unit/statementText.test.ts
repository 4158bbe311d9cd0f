import { describe, expect, it } from 'vitest';
import { decodeStatement } from '../../src/screens/statementText';

/** Bytes of a text written one byte per character (codes 0-255). */
const bytes = (s: string) => Uint8Array.from([...s].map((c) => c.charCodeAt(0)));
const utf8 = (s: string) => new TextEncoder().encode(s);

describe('decodeStatement', () => {
  const cases: { name: string; file: Uint8Array; want: string }[] = [
    { name: 'UTF-8', file: utf8('Date,Description\n2025-01-02,Café Métro €\n'), want: 'Date,Description\n2025-01-02,Café Métro €\n' },
    { name: 'a byte order mark is dropped', file: utf8('\uFEFFDate,Café'), want: 'Date,Café' },
    { name: 'undeclared: Windows-1252', file: bytes('2025-01-02,Caf\xE9 M\xE9tro \x80 5\n'), want: '2025-01-02,Café Métro € 5\n' },
    {
      name: 'OFX CHARSET:1252',
      file: bytes('OFXHEADER:100\r\nCHARSET:1252\r\n\r\n<OFX><NAME>Caf\xE9 M\xE9tro</OFX>'),
      want: 'OFXHEADER:100\r\nCHARSET:1252\r\n\r\n<OFX><NAME>Café Métro</OFX>',
    },
    { name: 'OFX CHARSET:1250', file: bytes('OFXHEADER:100\nCHARSET:1250\n<NAME>Pozna\xF1 \xB9'), want: 'OFXHEADER:100\nCHARSET:1250\n<NAME>Poznań ą' },
    { name: 'OFX CHARSET:ISO-8859-1', file: bytes('OFXHEADER:100\nCHARSET:ISO-8859-1\n<NAME>M\xE9tro'), want: 'OFXHEADER:100\nCHARSET:ISO-8859-1\n<NAME>Métro' },
    {
      name: 'XML encoding',
      file: bytes('<?xml version="1.0" encoding="ISO-8859-15"?><OFX><NAME>Caf\xE9 \xA4</NAME>'),
      want: '<?xml version="1.0" encoding="ISO-8859-15"?><OFX><NAME>Café €</NAME>',
    },
    { name: 'an unknown charset: Windows-1252', file: bytes('OFXHEADER:100\nCHARSET:437\n<NAME>Caf\xE9'), want: 'OFXHEADER:100\nCHARSET:437\n<NAME>Café' },
    { name: 'declared UTF-8 but not: Windows-1252', file: bytes('OFXHEADER:100\nENCODING:UTF-8\n<NAME>Caf\xE9'), want: 'OFXHEADER:100\nENCODING:UTF-8\n<NAME>Café' },
    { name: 'empty', file: new Uint8Array(), want: '' },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(decodeStatement(c.file)).toBe(c.want);
    });
  }
});
