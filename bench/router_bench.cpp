// Cost of routing one request through the full route table.
#include "router.hpp"
#include "runtime.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

using namespace velta::http;

void BM_RouteHealth(benchmark::State& state) {
    Router router;
    Handler ok = [](Request&) -> velta::Task<Response> { co_return Response::empty(200); };
    for (const char* p :
         {"/api/v1/me", "/api/v1/resolve", "/api/v1/progress", "/api/v1/library",
          "/api/local/requests", "/api/local/rescan", "/api/local/address", "/api/local/folders",
          "/api/local/roots", "/api/local/scan", "/api/local/devices/{id}", "/api/v1/file/{id}",
          "/api/v1/hls/{id}/{resource}", "/ui/{*path}", "/", "/api/v1/health"})
        router.add("GET", p, ok);
    router.seal();
    boost::asio::io_context io;
    for (auto _ : state) {
        Request req;
        req.method = "GET";
        req.path = "/api/v1/health";
        boost::asio::co_spawn(io, router.handle(req), boost::asio::detached);
        io.run();
        io.restart();
        benchmark::DoNotOptimize(req);
    }
}
BENCHMARK(BM_RouteHealth);

}  // namespace
