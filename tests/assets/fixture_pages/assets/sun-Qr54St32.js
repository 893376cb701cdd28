export const Sun="sun",Moon="moon";
