// The area chart of the traffic graph: two areas of the last samples, drawn as plain SVG paths.
// It changes once a second while connected, so it is drawn without a charting library (whose
// store, measuring and layout ran on every new sample): the paths are stretched to the box by the
// view box, and nothing is measured.

import { SAMPLE_COUNT, type TrafficSample } from './trafficSamples';

const WIDTH = SAMPLE_COUNT - 1;
const HEIGHT = 100;

type Key = 'upload' | 'download';

/** The outline and the filled area of one series, the newest sample at the right edge. */
export function seriesPaths(samples: readonly TrafficSample[], key: Key, top: number): { line: string; area: string } {
  const shown = samples.slice(-SAMPLE_COUNT);
  if (shown.length === 0) return { line: '', area: '' };
  const first = WIDTH - (shown.length - 1);
  const scale = top > 0 ? HEIGHT / top : 0;
  const points = shown.map((sample, index) => {
    const value = Number.isFinite(sample[key]) ? Math.max(0, sample[key]) : 0;
    const y = HEIGHT - Math.min(HEIGHT, value * scale);
    return `${first + index},${Math.round(y * 100) / 100}`;
  });
  const line = `M${points.join('L')}`;
  return { line, area: `${line}L${WIDTH},${HEIGHT}L${first},${HEIGHT}Z` };
}

const SERIES: { key: Key; color: string; id: string }[] = [
  { key: 'download', color: '#10b981', id: 'traffic-download' },
  { key: 'upload', color: '#6d4aff', id: 'traffic-upload' },
];

export default function TrafficChart({ samples, top }: { samples: TrafficSample[]; top: number }) {
  return (
    <svg
      data-testid="traffic-chart"
      viewBox={`0 0 ${WIDTH} ${HEIGHT}`}
      preserveAspectRatio="none"
      className="absolute inset-0 h-full w-full overflow-hidden"
      aria-hidden
    >
      <defs>
        {SERIES.map(({ id, color }) => (
          <linearGradient key={id} id={id} x1="0" y1="0" x2="0" y2="1">
            <stop offset="5%" stopColor={color} stopOpacity={0.4} />
            <stop offset="95%" stopColor={color} stopOpacity={0} />
          </linearGradient>
        ))}
      </defs>
      {SERIES.map(({ key, color, id }) => {
        const { line, area } = seriesPaths(samples, key, top);
        return (
          <g key={key}>
            <path d={area} fill={`url(#${id})`} stroke="none" />
            <path d={line} fill="none" stroke={color} strokeWidth={1.5} vectorEffect="non-scaling-stroke" strokeLinejoin="round" />
          </g>
        );
      })}
    </svg>
  );
}
