// The best-fit load balancer's settings. This system keeps it inactive: it holds its settings
// and does no balancing.
#pragma once

#include <set>

#include "Classes.h"

class TkbmMWTCPIPIndyClientTransport;

enum TkbmMWLoadBalancerWhen { mwlbwNoService, mwlbwFull, mwlbwAlways };
using TkbmMWLoadBalancerWhenSet = std::set<TkbmMWLoadBalancerWhen>;
enum TkbmMWNonConnectableOption { mwncoRemove, mwncoRetry };
using TkbmMWNonConnectableOptions = std::set<TkbmMWNonConnectableOption>;
enum TkbmMWAutoDiscoverOption { mwadoServices, mwadoServers };
using TkbmMWAutoDiscoverOptions = std::set<TkbmMWAutoDiscoverOption>;

class TkbmMWBestFitLoadBalancer : public TComponent {
 public:
  explicit TkbmMWBestFitLoadBalancer(TComponent* AOwner) : TComponent(AOwner) {}

  bool Active = false;
  TkbmMWLoadBalancerWhenSet When{mwlbwNoService, mwlbwFull};
  TkbmMWTCPIPIndyClientTransport* Transport = nullptr;
  int ServerProbeInterval = 30;  // seconds
  TkbmMWNonConnectableOptions NonConnectableOptions;
  TkbmMWAutoDiscoverOptions AutoDiscoverOptions;
};
