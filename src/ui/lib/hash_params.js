// The query part of the location hash ("#/route?key=value&..."), read once.
export function readHashParams(hash = window.location.hash) {
  const q = hash.indexOf('?');
  if (q < 0) return new URLSearchParams();
  try {
    return new URLSearchParams(hash.slice(q + 1));
  } catch {
    return new URLSearchParams();
  }
}
