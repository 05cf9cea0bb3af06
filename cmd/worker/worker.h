// The worker program: syncs the job configuration files, registers the enabled jobs with the
// scheduling service, serves a health endpoint and runs jobs until SIGINT or SIGTERM.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "pkg/httpserver/http_server.h"
#include "pkg/metrics/metrics.h"

namespace sc::worker {

// The health endpoint's one handler: "/healthz" and "/readyz" (any method, query ignored) answer
// 200 "ok", every other path 404 with an empty body. Touches no shared state.
void ServeHealth(const HttpRequest& request, HttpResponder responder);

// The health endpoint with metrics: as ServeHealth, and "/metrics" (any method, query ignored)
// answers 200 with the exposition of `registry` in the Prometheus text format.
// `refresh`, when given, is called before each exposition (to read values kept elsewhere).
HttpHandler HealthHandler(std::shared_ptr<const metrics::Registry> registry,
                          std::function<void()> refresh = nullptr);

// The health server's settings for a port: every interface, a 5-second limit for receiving a
// request's head, a 60-second limit on an idle kept-alive connection, the server's defaults for
// the rest.
HttpServerOptions HealthServerOptions(uint16_t port);

// Runs the whole program from the process environment and returns its exit status: 1 when the
// start fails, 0 after a signal-driven shutdown.
int Main();

}  // namespace sc::worker
