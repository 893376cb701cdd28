export default function TVApp(){return "tv";}
