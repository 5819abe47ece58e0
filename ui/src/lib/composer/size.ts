// Sizes of attached files as people read them: decimal units, one decimal while the number is
// small. Values are cut rather than rounded so a size never reads as the next unit up
// (9,999 bytes is "9.9 KB", not "10.0 KB").

function cut(value: number, decimals: number): string {
  const scale = 10 ** decimals;
  return (Math.floor(value * scale + 1e-9) / scale).toFixed(decimals);
}

export function sizeText(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return '0 bytes';
  const n = Math.floor(bytes);
  if (n < 1_000) return `${n} bytes`;
  if (n < 1_000_000) return `${cut(n / 1_000, n < 10_000 ? 1 : 0)} KB`;
  return `${cut(n / 1_000_000, n < 10_000_000 ? 1 : 0)} MB`;
}
