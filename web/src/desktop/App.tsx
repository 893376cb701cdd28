import { LayoutPlaceholder } from '../shared/LayoutPlaceholder';

/** The desktop layout. */
export default function App() {
  return <LayoutPlaceholder layout="desktop" />;
}
