/*
 * Tells which port the server would get by binding candidates through the server's own listener
 * and releasing them. CheckPort reads nodePort and PortRange into one range; a range of a single
 * port gets a verdict of its own, a wider one is walked upwards until a port is not in use.
 * TryPort sorts each attempt into free, in use or refused, and CheckPort turns that into findings.
 */
#include "check/port_check.hpp"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>

#include "integratedServer/listener.hpp"
#include "integratedServer/ports.hpp"

namespace check {
namespace {

// kRefused covers every failure other than "in use", a number outside the port range included.
enum class PortState { kFree, kInUse, kRefused };

struct Probe {
  PortState state = PortState::kFree;
  std::string failure;
};

// Binds the port as the listener does and releases it at once.
Probe TryPort(const std::string& address, long long port) {
  // Must come before the cast below: 65536 would become 0 as an unsigned short, and port 0 asks
  // the system for a free port instead.
  if (port < 0 || port > 65535) return {PortState::kRefused, "not a port number"};
  boost::asio::io_context context;
  integratedServer::HttpService service;
  integratedServer::Listener listener(context, service, nullptr, nullptr);
  common::Status opened = listener.Open(address, static_cast<unsigned short>(port));
  // `opened` keeps the outcome, so the port can be given back before the outcome is looked at.
  listener.ReleasePort();
  if (opened) return {};
  if (integratedServer::IsErrorAddressAlreadyInUse(opened.error()))
    return {PortState::kInUse, opened.error().text};
  return {PortState::kRefused, opened.error().text};
}

}  // namespace

void CheckPort(const config::Config& settings, const std::string& listenAddress, Report& report) {
  namespace key = config::key;
  const std::string& nodePort = settings.Get(key::kNodePort);
  const std::string& portRange = settings.Get(key::kPortRange);
  auto range = integratedServer::GetPortRange(nodePort, portRange);
  if (!range) {
    report.Fail(nodePort.empty() ? std::string(key::kPortRange) : std::string(key::kNodePort),
                range.error().text + ": the server would not serve");
    return;
  }
  if (!nodePort.empty() && !portRange.empty())
    report.Warn(std::string(key::kPortRange), "not used: nodePort is set and wins");

  if (range->first == range->last) {
    long long port = range->first;
    // The finding is named after the setting the port came from: nodePort first, then PortRange,
    // and plain "port" when neither is set.
    std::string what = nodePort.empty()
                           ? (portRange.empty() ? "port" : std::string(key::kPortRange))
                           : std::string(key::kNodePort);
    std::string origin = nodePort.empty() && portRange.empty() ? " (the default)" : "";
    // Port 0 is not tried: a bind would only get some free port and say nothing about the next
    // start.
    if (port == 0) {
      report.Ok(what, "0: the system chooses a free port at each start");
      return;
    }
    Probe probe = TryPort(listenAddress, port);
    if (probe.state == PortState::kFree) {
      report.Ok(what, fmt::format("{}{} is free", port, origin));
    } else if (probe.state == PortState::kInUse) {
      // Most often the running server itself holds it.
      report.Warn(what, fmt::format("{}{} is in use (by a running tidewire, or by another "
                                    "program: then start-up fails while it is held)",
                                    port, origin));
    } else {
      report.Fail(what, fmt::format("{}{} can't be opened: {}", port, origin, probe.failure));
    }
    return;
  }

  // A range: the first free port is the one start-up takes.
  long long inUse = 0;
  // Only a port in use leads to the next one; a free or a refused port ends the check. With
  // 8000-8002 and 8000 in use, the report names 8001 and "1 in use before it". The line after the
  // loop is for a range that is wholly in use.
  for (long long port = range->first; port <= range->last; ++port) {
    Probe probe = TryPort(listenAddress, port);
    if (probe.state == PortState::kInUse) {
      ++inUse;
      continue;
    }
    std::string span = fmt::format("{}-{}", range->first, range->last);
    if (probe.state == PortState::kRefused) {
      report.Fail(std::string(key::kPortRange),
                  fmt::format("{}: port {} can't be opened: {}", span, port, probe.failure));
      return;
    }
    std::string busy = inUse == 0 ? std::string() : fmt::format(", {} in use before it", inUse);
    report.Ok(std::string(key::kPortRange),
              fmt::format("{}: start-up would listen on {} (free{})", span, port, busy));
    if (!settings.Get(key::kRserverURL).empty())
      report.Ok(std::string(key::kRserverURL),
                "its port is written back to the port in use at each start");
    return;
  }
  report.Fail(std::string(key::kPortRange),
              fmt::format("{}-{}: every port is in use: the server would not serve", range->first,
                          range->last));
}

}  // namespace check
