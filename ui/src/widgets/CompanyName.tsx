import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { fitName } from './nameFit';

/**
 * A company's name in the switcher: on up to two lines, and when it needs
 * more, cut in the middle so the end that tells it from the other companies
 * stays; the whole name on hover.
 */
export function CompanyName({ name, others }: { name: string; others: readonly string[] }) {
  const [label, setLabel] = useState(name);
  const [width, setWidth] = useState(() => window.innerWidth);
  const measure = useRef<HTMLSpanElement>(null);
  const key = others.join('\n');

  useEffect(() => {
    const onResize = () => setWidth(window.innerWidth);
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);

  // Measured in a twin box of the same width and lines that React leaves empty.
  useLayoutEffect(() => {
    const m = measure.current;
    if (!m) return;
    const fits = (text: string) => {
      m.textContent = text;
      return m.scrollHeight <= m.clientHeight + 1;
    };
    setLabel(m.clientWidth > 0 ? fitName(name, key === '' ? [] : key.split('\n'), fits) : name);
    m.textContent = '';
  }, [name, key, width]);

  return (
    <>
      <span className="name" title={name}>
        <bdi>{label}</bdi>
      </span>
      <span className="name-measure" aria-hidden="true" ref={measure} />
    </>
  );
}
