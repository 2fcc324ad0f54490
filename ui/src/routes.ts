// The two screens, mirrored in the address fragment so history navigation switches them too.

export type Route = "/" | "/log";

export interface FragmentHolder {
  hash: string;
}

/** Only the exact fragment "#/log" opens the log screen; anything else is the download screen. */
export function routeFromFragment(fragment: string): Route {
  return fragment === "#/log" ? "/log" : "/";
}

/** Writes the route into the fragment unless it is already there; gives the route to show. */
export function navigateTo(location: FragmentHolder, route: Route): Route {
  const fragment = `#${route}`;
  if (location.hash !== fragment) location.hash = fragment;
  return route;
}
