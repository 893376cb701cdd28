// The live speed chart of the connection details (its own chunk: the charting library is large).

import { Area, AreaChart, ResponsiveContainer } from 'recharts';

import type { SpeedPoint } from './speedSeries';

const DOWNLOAD = '#4ade80';
const UPLOAD = '#a855f7';

export default function SpeedChart({ series }: { series: readonly SpeedPoint[] }) {
  return (
    <ResponsiveContainer width="100%" height="100%">
      <AreaChart data={series as SpeedPoint[]} margin={{ top: 4, right: 0, bottom: 0, left: 0 }}>
        <defs>
          <linearGradient id="details-download" x1="0" y1="0" x2="0" y2="1">
            <stop offset="5%" stopColor={DOWNLOAD} stopOpacity={0.3} />
            <stop offset="95%" stopColor={DOWNLOAD} stopOpacity={0} />
          </linearGradient>
          <linearGradient id="details-upload" x1="0" y1="0" x2="0" y2="1">
            <stop offset="5%" stopColor={UPLOAD} stopOpacity={0.3} />
            <stop offset="95%" stopColor={UPLOAD} stopOpacity={0} />
          </linearGradient>
        </defs>
        <Area type="monotone" dataKey="download" stroke={DOWNLOAD} strokeWidth={2} fill="url(#details-download)" activeDot={false} isAnimationActive={false} />
        <Area type="monotone" dataKey="upload" stroke={UPLOAD} strokeWidth={2} fill="url(#details-upload)" activeDot={false} isAnimationActive={false} />
      </AreaChart>
    </ResponsiveContainer>
  );
}
