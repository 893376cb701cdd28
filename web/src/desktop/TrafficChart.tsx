// The area chart of the traffic graph (its own chunk: the charting library is large).

import { Area, AreaChart, ResponsiveContainer, YAxis } from 'recharts';

import type { TrafficSample } from './trafficSamples';

export default function TrafficChart({ samples, top }: { samples: TrafficSample[]; top: number }) {
  return (
    <ResponsiveContainer width="100%" height="100%">
      <AreaChart data={samples} margin={{ top: 0, right: 0, bottom: 0, left: 0 }}>
        <defs>
          <linearGradient id="traffic-download" x1="0" y1="0" x2="0" y2="1">
            <stop offset="5%" stopColor="#10b981" stopOpacity={0.4} />
            <stop offset="95%" stopColor="#10b981" stopOpacity={0} />
          </linearGradient>
          <linearGradient id="traffic-upload" x1="0" y1="0" x2="0" y2="1">
            <stop offset="5%" stopColor="#6d4aff" stopOpacity={0.4} />
            <stop offset="95%" stopColor="#6d4aff" stopOpacity={0} />
          </linearGradient>
        </defs>
        <YAxis hide domain={[0, top]} />
        <Area
          type="monotone"
          dataKey="download"
          stroke="#10b981"
          strokeWidth={1.5}
          fill="url(#traffic-download)"
          isAnimationActive={false}
        />
        <Area
          type="monotone"
          dataKey="upload"
          stroke="#6d4aff"
          strokeWidth={1.5}
          fill="url(#traffic-upload)"
          isAnimationActive={false}
        />
      </AreaChart>
    </ResponsiveContainer>
  );
}
