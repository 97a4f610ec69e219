// A small History-API router: each page has its own URL, back and forward work, a reload keeps the page.
export const route = $state({ path: location.pathname, search: location.search });

export function query(): URLSearchParams {
  return new URLSearchParams(route.search);
}

function sync(): void {
  route.path = location.pathname;
  route.search = location.search;
}

export function navigate(to: string, replace = false): void {
  const url = new URL(to, location.origin);
  if (url.pathname + url.search === location.pathname + location.search) return;
  if (replace) history.replaceState(null, '', url.pathname + url.search);
  else history.pushState(null, '', url.pathname + url.search);
  sync();
  window.scrollTo(0, 0);
}

/** Changes the query of the current page without a new history entry per keystroke. */
export function setQuery(values: Record<string, string | number | undefined>, replace = false): void {
  const params = new URLSearchParams(location.search);
  for (const [k, v] of Object.entries(values)) {
    if (v === undefined || v === '' || v === null) params.delete(k);
    else params.set(k, String(v));
  }
  const s = params.toString();
  navigate(location.pathname + (s ? `?${s}` : ''), replace);
}

export function startRouter(): void {
  window.addEventListener('popstate', sync);
  // Plain links inside the console move through the router instead of reloading the page.
  document.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    const a = (e.target as Element | null)?.closest?.('a');
    if (!a || a.target || a.hasAttribute('download') || a.dataset.external !== undefined) return;
    const href = a.getAttribute('href');
    if (!href || !href.startsWith('/') || href.startsWith('/api/')) return;
    e.preventDefault();
    navigate(href);
  });
}

/** Matches "/projects/:id" style patterns; answers the parameters or null. */
export function match(pattern: string, path: string): Record<string, string> | null {
  const p = pattern.split('/').filter(Boolean);
  const s = path.split('/').filter(Boolean);
  if (p.length !== s.length) return null;
  const params: Record<string, string> = {};
  for (let i = 0; i < p.length; i++) {
    if (p[i].startsWith(':')) params[p[i].slice(1)] = decodeURIComponent(s[i]);
    else if (p[i] !== s[i]) return null;
  }
  return params;
}
