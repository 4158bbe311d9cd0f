import { createRoot } from 'react-dom/client';
import { App } from './App';

/** Draws the interface into the page's root. */
export function boot(): void {
  createRoot(document.getElementById('root')!).render(<App />);
}
