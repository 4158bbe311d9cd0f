/** The placeholder shown while a screen's first answer is awaited. */
export function Loading() {
  return (
    <div className="empty">
      <p className="loading">Loading…</p>
    </div>
  );
}
