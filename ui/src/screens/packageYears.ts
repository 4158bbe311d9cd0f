// The years an accountant's package can be made for: those that hold books.
import { useEffect, useState } from 'react';
import { callApi } from '../api';

/** The years to offer, newest first; when they can't be read, last year as before. */
export function offeredYears(answer: unknown, today: Date): number[] {
  if (!Array.isArray(answer)) return [today.getFullYear() - 1];
  return answer.filter((y): y is number => Number.isInteger(y)).sort((a, b) => b - a);
}

/**
 * The company's package years (null while loading) and the chosen one, which
 * starts at the latest; a year outside the list is never chosen. They are
 * read only while `shown`, so other tabs ask nothing more of the books.
 */
export function usePackageYears(company: string, shown = true) {
  const [years, setYears] = useState<number[] | null>(null);
  const [chosen, setChosen] = useState<number | null>(null);
  useEffect(() => {
    if (!shown) return;
    let live = true;
    setYears(null);
    setChosen(null);
    callApi<unknown>('export.years', { company })
      .then((a) => offeredYears(a, new Date()))
      .catch(() => offeredYears(null, new Date()))
      .then((list) => {
        if (!live) return;
        setYears(list);
        setChosen(list[0] ?? null);
      });
    return () => {
      live = false;
    };
  }, [company, shown]);
  return { years, year: chosen, setYear: setChosen };
}
