import { LayoutPlaceholder } from '../shared/LayoutPlaceholder';

/** The phone layout. */
export default function MobileApp() {
  return <LayoutPlaceholder layout="mobile" />;
}
