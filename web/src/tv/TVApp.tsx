import { LayoutPlaceholder } from '../shared/LayoutPlaceholder';

/** The TV layout. */
export default function TVApp() {
  return <LayoutPlaceholder layout="tv" />;
}
