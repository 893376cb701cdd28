// Which countries and nodes the node panel lists for a search text and a protocol filter.

import type { CountryEntry, GroupedNodes, NodeEntry } from '../../shell/backend';

export interface ListedCountry {
  country: CountryEntry;
  nodes: NodeEntry[];
}

/**
 * Countries in the grouped order. With a search text a country is listed with its matching nodes
 * (name or server contains the text); a country whose own name or code matches while none of its
 * nodes do is listed with all of them, so searching "JP" shows Japan's servers. The country's name
 * is the back end's or the one shown (`shownName`, the name in the chosen language).
 */
export function filterCountries(
  grouped: GroupedNodes | null,
  search: string,
  protocol: string | null,
  shownName: (country: CountryEntry) => string = (country) => country.name,
): ListedCountry[] {
  if (!grouped) return [];
  const needle = search.trim().toLowerCase();
  const wanted = protocol?.toLowerCase() ?? null;
  const listed: ListedCountry[] = [];
  for (const country of grouped.countries) {
    const all = grouped.nodesByCountry[country.code] ?? [];
    const nodes = wanted === null ? all : all.filter((node) => (node.protocol ?? '').toLowerCase() === wanted);
    if (needle === '') {
      if (nodes.length > 0) listed.push({ country, nodes });
      continue;
    }
    const countryMatches =
      country.name.toLowerCase().includes(needle) ||
      shownName(country).toLowerCase().includes(needle) ||
      country.code.toLowerCase().includes(needle);
    const matching = nodes.filter(
      (node) => node.name.toLowerCase().includes(needle) || (node.server ?? '').toLowerCase().includes(needle),
    );
    if (matching.length > 0) listed.push({ country, nodes: matching });
    else if (countryMatches && nodes.length > 0) listed.push({ country, nodes });
  }
  return listed;
}

/** The colour of a country's best delay: fast, fair, slow. */
export function countryDelayColor(delay: number): string {
  if (delay < 200) return 'text-accent';
  if (delay < 500) return 'text-primary';
  return 'text-warning';
}
