export default function App(){return "desktop";}
