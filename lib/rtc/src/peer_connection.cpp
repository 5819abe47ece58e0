/*
 * Runs one audio call: libnice finds a path, DTLS handshakes over it, and the resulting keys start
 * an `AudioStream`. The public methods hand their work to the context thread and wait, and agent
 * signals, received datagrams and timers arrive on that same thread, so the state needs no lock.
 * Setting descriptions fixes the DTLS role and starts gathering; a connected component starts
 * DTLS, whose completion starts media and the report timer. Handler calls are queued and run from
 * the loop, not from inside the change that caused them. Closing cancels the timers and queued
 * calls before the agent is let go.
 */
#include "rtc/peer_connection.h"

#include <arpa/inet.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <future>

#include "audio_stream.h"
#include "context.h"
#include "crypto/dtls.h"
#include "crypto/random.h"
#include "ice_url.h"

namespace rtc {
namespace {

using Clock = std::chrono::steady_clock;

constexpr guint component_id = 1;  // rtcp-mux and BUNDLE: one component carries everything
// The largest Opus packet (1275 bytes) with its SFrame header and tag, well inside one UDP
// datagram on an ordinary path even when TURN wraps it.
constexpr std::size_t max_payload = 1400;
constexpr std::size_t max_turn_servers = 8;
// A connected peer that sends nothing for this long counts as disconnected: its RTCP alone
// comes every 1.5 s at the latest.
constexpr auto silence_limit = std::chrono::seconds(5);
// How long `close` waits for the ICE agent to give back its TURN allocations.
constexpr auto close_wait = std::chrono::seconds(10);

std::uint32_t random_u32() {
  std::uint8_t b[4];
  crypto::random_fill(b);
  return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
         static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}

// ICE characters: 64 of them, so a byte modulo 64 picks one without bias.
std::string random_ice_text(std::size_t size) {
  static constexpr char chars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const Bytes bytes = crypto::random_bytes(size);
  std::string out;
  for (std::uint8_t b : bytes) out += chars[b % 64];
  return out;
}

bool is_ipv4_literal(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// The value after the switch covers a type outside the known enumerators, which a C enum can
// carry.
CandidateType from_nice(NiceCandidateType t) {
  switch (t) {
    case NICE_CANDIDATE_TYPE_HOST:
      return CandidateType::host;
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      return CandidateType::srflx;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      return CandidateType::prflx;
    case NICE_CANDIDATE_TYPE_RELAYED:
      return CandidateType::relay;
  }
  return CandidateType::host;
}

NiceCandidateType to_nice(CandidateType t) {
  switch (t) {
    case CandidateType::host:
      return NICE_CANDIDATE_TYPE_HOST;
    case CandidateType::srflx:
      return NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
    case CandidateType::prflx:
      return NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
    case CandidateType::relay:
      return NICE_CANDIDATE_TYPE_RELAYED;
  }
  return NICE_CANDIDATE_TYPE_HOST;
}

std::string address_text(const NiceAddress& a) {
  char text[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&a, text);
  return text;
}

// One ICE server as the agent takes it.
struct ServerAddress {
  std::string ip;
  std::uint16_t port = 0;
  std::string username;
  std::string credential;
};

struct Servers {
  std::optional<ServerAddress> stun;  // the agent takes one STUN server
  std::vector<ServerAddress> turn;
};

// Collects what the agent can use. A malformed url or a TURN url without credentials throws, while
// an unusable url or a name that doesn't resolve is skipped, so a call can go on with fewer
// servers.
Servers read_servers(const std::vector<IceServer>& servers) {
  Servers out;
  for (const IceServer& server : servers) {
    for (const std::string& text : server.urls) {
      const auto url = detail::parse_ice_url(text);
      if (!url) continue;
      // Checked before the lookup, so missing credentials are reported without waiting for the
      // resolver.
      if (url->kind == detail::IceUrl::Kind::turn &&
          (server.username.empty() || server.credential.empty()))
        throw Error("turn server without credentials");
      const auto ip = detail::resolve_ipv4(url->host);
      if (!ip) continue;
      ServerAddress a{*ip, url->port, server.username, server.credential};
      if (url->kind == detail::IceUrl::Kind::stun) {
        // The first STUN server that resolves is taken and later ones are ignored; TURN servers
        // beyond `max_turn_servers` are ignored likewise.
        if (!out.stun) out.stun = a;
      } else if (out.turn.size() < max_turn_servers) {
        out.turn.push_back(a);
      }
    }
  }
  return out;
}

}  // namespace

// The views in this and the overloads below point at string literals, so they stay valid without
// an owner. A value outside the enum gives an empty view.
std::string_view to_string(SignalingState state) noexcept {
  switch (state) {
    case SignalingState::stable:
      return "stable";
    case SignalingState::have_local_offer:
      return "have-local-offer";
    case SignalingState::have_remote_offer:
      return "have-remote-offer";
    case SignalingState::closed:
      return "closed";
  }
  return "";
}

std::string_view to_string(IceConnectionState state) noexcept {
  switch (state) {
    case IceConnectionState::new_:
      return "new";
    case IceConnectionState::checking:
      return "checking";
    case IceConnectionState::connected:
      return "connected";
    case IceConnectionState::completed:
      return "completed";
    case IceConnectionState::disconnected:
      return "disconnected";
    case IceConnectionState::failed:
      return "failed";
    case IceConnectionState::closed:
      return "closed";
  }
  return "";
}

std::string_view to_string(IceGatheringState state) noexcept {
  switch (state) {
    case IceGatheringState::new_:
      return "new";
    case IceGatheringState::gathering:
      return "gathering";
    case IceGatheringState::complete:
      return "complete";
  }
  return "";
}

std::string_view to_string(PeerConnectionState state) noexcept {
  switch (state) {
    case PeerConnectionState::new_:
      return "new";
    case PeerConnectionState::connecting:
      return "connecting";
    case PeerConnectionState::connected:
      return "connected";
    case PeerConnectionState::disconnected:
      return "disconnected";
    case PeerConnectionState::failed:
      return "failed";
    case PeerConnectionState::closed:
      return "closed";
  }
  return "";
}

// Everything below runs on the context thread only.
struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
  // Runs on the constructing thread, so it leaves the agent and the loop alone; `setup` deals with
  // those on the context thread. Generating the certificate may throw.
  Impl(Context::Impl& context, Configuration configuration, Handlers handlers, LocalTrack track,
       Servers servers)
      : context(context),
        config(std::move(configuration)),
        handlers(std::move(handlers)),
        track(std::move(track)),
        servers(std::move(servers)),
        certificate(crypto::dtls::Certificate::generate()) {}

  // Held by reference: the context has to outlive the connection, because even closing runs
  // through its loop.
  Context::Impl& context;
  const Configuration config;
  const Handlers handlers;
  const LocalTrack track;
  const Servers servers;

  // ICE
  NiceAgent* agent = nullptr;
  // Zero until the agent has given a stream; `close_here` relies on that after a failed set-up.
  guint stream = 0;
  bool gathering_started = false;
  std::string local_ufrag, local_pwd;
  // The credentials of a restart offer, applied when the offer is set.
  std::optional<std::pair<std::string, std::string>> pending_credentials;
  // The agent's last word on the path. `update_states` derives the ICE state from it.
  NiceComponentState component = NICE_COMPONENT_STATE_DISCONNECTED;
  // Stays true once set, also across restarts: it lets DTLS start and tells a restart from a
  // connection that never had a path.
  bool ice_ever_connected = false;
  std::vector<Candidate> local_candidates;
  std::size_t remote_candidate_count = 0;  // since the remote credentials last changed

  // DTLS and SRTP
  crypto::dtls::Certificate certificate;
  std::optional<crypto::dtls::Role> dtls_role;    // fixed by the first completed negotiation
  std::optional<crypto::dtls::Role> answer_role;  // what the pending answer will say
  std::unique_ptr<crypto::dtls::Transport> dtls;
  // Keeps the handshake from being started twice, since both a new transport and each path change
  // may trigger it.
  bool dtls_started = false;
  bool srtp_failed = false;
  GSource* dtls_timer = nullptr;

  // Descriptions
  std::uint64_t session_id = (static_cast<std::uint64_t>(random_u32()) << 32 | random_u32()) >> 2;
  std::uint64_t session_version = 0;
  // The parsed forms of what was last set; the texts beside them are the forms that were passed
  // in.
  std::optional<SessionDescription> local, remote;
  std::optional<DescriptionInit> local_text, remote_text;
  // The latest texts made here. `set_local` accepts no other, so a newer offer replaces an older
  // one that was not yet set.
  std::optional<DescriptionInit> created_offer, created_answer;
  std::string mid = "0";
  std::uint8_t local_pt = opus_payload_type;  // what we said we receive
  std::uint8_t send_pt = opus_payload_type;   // what the peer said it receives

  // States
  SignalingState signaling = SignalingState::stable;
  IceConnectionState ice = IceConnectionState::new_;
  IceGatheringState gathering = IceGatheringState::new_;
  PeerConnectionState connection = PeerConnectionState::new_;
  bool closed = false;
  bool remote_closed = false;
  bool silent = false;  // connected, but nothing heard for `silence_limit`
  Clock::time_point last_heard = Clock::now();

  // Media, once DTLS has keyed it
  std::unique_ptr<detail::AudioStream> media;
  GSource* rtcp_timer = nullptr;
  std::string cname = random_ice_text(16);

  // Handler calls waiting for the top of the loop
  std::deque<std::function<void()>> events;
  // Set while a dispatch is scheduled or running, and shared by all queued calls.
  GSource* event_source = nullptr;

  // --- set-up and tear-down ---------------------------------------------------------------

  void setup() {
    // Bound to the context's main context, so that the agent's callbacks land on the context
    // thread. A throw anywhere in this function leaves a partly built connection, which the
    // constructor hands to `close`; `close_here` copes with a missing agent or stream.
    agent = nice_agent_new_full(context.main_context, NICE_COMPATIBILITY_RFC5245,
                                static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE |
                                                             NICE_AGENT_OPTION_CONSENT_FRESHNESS));
    if (!agent) throw Error("ice: agent not created");
    // The property list is variadic and ends at the null pointer.
    g_object_set(agent, "ice-tcp", FALSE, "ice-udp", TRUE, "upnp", FALSE, "force-relay",
                 config.policy == IcePolicy::relay ? TRUE : FALSE, nullptr);
    if (servers.stun)
      g_object_set(agent, "stun-server", servers.stun->ip.c_str(), "stun-server-port",
                   static_cast<guint>(servers.stun->port), nullptr);

    if (config.local_addresses.empty()) {
      // FALSE leaves out loopback addresses. The list and its strings belong to us and are freed
      // below.
      GList* ips = nice_interfaces_get_local_ips(FALSE);
      for (GList* i = ips; i; i = i->next) {
        const std::string ip = static_cast<const char*>(i->data);
        // IPv6 addresses are filtered here because `add_local_address` would throw on one and end
        // the set-up.
        if (is_ipv4_literal(ip)) add_local_address(ip);
      }
      g_list_free_full(ips, g_free);
    } else {
      for (const std::string& ip : config.local_addresses) add_local_address(ip);
    }

    stream = nice_agent_add_stream(agent, 1);
    if (stream == 0) throw Error("ice: stream not created");
    for (const ServerAddress& turn : servers.turn)
      if (!nice_agent_set_relay_info(agent, stream, component_id, turn.ip.c_str(), turn.port,
                                     turn.username.c_str(), turn.credential.c_str(),
                                     NICE_RELAY_TYPE_TURN_UDP))
        throw Error("ice: turn server refused");
    // Each character carries 6 bits, so these hold 48 and 144 random bits. Both lengths exceed the
    // ICE minimum of 4 and 22 characters.
    local_ufrag = random_ice_text(8);
    local_pwd = random_ice_text(24);
    if (!nice_agent_set_local_credentials(agent, stream, local_ufrag.c_str(), local_pwd.c_str()))
      throw Error("ice: credentials refused");

    // Connected before `start_gathering` can run, so no candidate goes unheard. The handlers get a
    // raw `this`, which is why `close_here` disconnects them.
    g_signal_connect(agent, "new-candidate-full", G_CALLBACK(on_new_candidate), this);
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), this);
    g_signal_connect(agent, "component-state-changed", G_CALLBACK(on_component_state), this);
    if (!nice_agent_attach_recv(agent, stream, component_id, context.main_context, on_receive,
                                this))
      throw Error("ice: receive not attached");
  }

  // Refuses anything but an IPv4 literal. Once an address has been added, the agent gathers on the
  // added ones instead of looking for interfaces itself.
  void add_local_address(const std::string& ip) {
    NiceAddress address;
    nice_address_init(&address);
    if (!nice_address_set_from_string(&address, ip.c_str()) ||
        nice_address_ip_version(&address) != 4)
      throw Error("local address is no IPv4 literal");
    nice_agent_add_local_address(agent, &address);
  }

  // Works on the waiter alone, since the connection may be gone by now. The agent is released
  // before the promise is fulfilled, so whoever waits wakes after that; the future keeps its own
  // share of the result when the waiter is deleted.
  static void close_done(GObject*, GAsyncResult*, gpointer data) {
    auto* waiter = static_cast<std::pair<NiceAgent*, std::promise<void>>*>(data);
    g_object_unref(waiter->first);
    waiter->second.set_value();
    delete waiter;
  }

  // Each stored source carries a reference of ours, so it is both detached from the loop and
  // released. Clearing the pointer makes a second call harmless.
  static void drop_source(GSource*& source) {
    if (!source) return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
  }

  // Tears everything down; gives what to wait for until the agent has let go of its TURN
  // allocations, when there is an agent.
  std::optional<std::future<void>> close_here() {
    // A second close finds nothing to do and has nothing to wait for.
    if (closed) return std::nullopt;
    // Set first, so that whatever the steps below set off can neither queue handler calls nor
    // recompute states.
    closed = true;
    if (dtls) {
      // close_notify goes out while the agent still has its path.
      dtls->close();
    }
    // These sources hold a raw `this` and must be gone before the object is.
    drop_source(dtls_timer);
    drop_source(rtcp_timer);
    drop_source(event_source);
    // Handler calls still waiting are dropped. The closed states below are assigned directly, so
    // the handlers aren't told of a close made on our side.
    events.clear();
    media.reset();
    dtls.reset();
    signaling = SignalingState::closed;
    ice = IceConnectionState::closed;
    connection = PeerConnectionState::closed;
    if (!agent) return std::nullopt;
    // The agent lives on until its asynchronous close is done, so its receive callback and signals
    // are cut off from this object first.
    if (stream != 0)
      nice_agent_attach_recv(agent, stream, component_id, context.main_context, nullptr, nullptr);
    g_signal_handlers_disconnect_by_data(agent, this);
    // On the heap because it has to survive this object; `close_done` deletes it. It takes over
    // the agent reference.
    auto* waiter = new std::pair<NiceAgent*, std::promise<void>>(agent, std::promise<void>());
    std::future<void> done = waiter->second.get_future();
    nice_agent_close_async(agent, close_done, waiter);
    agent = nullptr;
    return done;
  }

  // --- handler calls ----------------------------------------------------------------------

  void post_event(std::function<void()> fn) {
    // Queuing lets the current operation finish first, so a handler that calls back into the
    // connection doesn't find it half changed.
    if (closed) return;
    events.push_back(std::move(fn));
    // One source serves the whole queue, which keeps the calls in order. An event added by a
    // running handler is picked up by the same dispatch loop.
    if (event_source) return;
    event_source = g_idle_source_new();
    g_source_set_callback(event_source, dispatch_events, this, nullptr);
    g_source_attach(event_source, context.main_context);
  }

  static gboolean dispatch_events(gpointer data) {
    // A handler may close or even drop the connection: keep it alive until we are done.
    const std::shared_ptr<Impl> self = static_cast<Impl*>(data)->shared_from_this();
    // `closed` is tested again after each call, because the handler just run may have closed the
    // connection.
    while (!self->closed && !self->events.empty()) {
      // Moved out and popped before it runs: a handler that closes the connection clears the
      // queue, which would otherwise destroy the closure while it is executing.
      std::function<void()> fn = std::move(self->events.front());
      self->events.pop_front();
      fn();
    }
    // Already null when a handler closed the connection, since `close_here` drops the source
    // itself.
    if (self->event_source) {
      g_source_unref(self->event_source);
      self->event_source = nullptr;
    }
    return G_SOURCE_REMOVE;
  }

  // Reports a change once and ignores a repeat. The new value is copied into the event, so two
  // quick changes arrive as two values in order. The handler is captured by reference and so must
  // be a member of `handlers`, not a temporary.
  template <class State, class Handler>
  void set_state(State& current, State next, const Handler& handler) {
    if (current == next) return;
    current = next;
    if (handler) post_event([&handler, next] { handler(next); });
  }

  void set_signaling(SignalingState s) { set_state(signaling, s, handlers.signaling_state); }

  // Derives the ICE state from the agent's component state and `silent`, then the connection state
  // from that, DTLS and media. It has to be called after any of these inputs changes.
  void update_states() {
    if (closed) return;
    IceConnectionState next_ice = ice;
    switch (component) {
      case NICE_COMPONENT_STATE_DISCONNECTED:
      case NICE_COMPONENT_STATE_GATHERING:
        // After a first connection these states mean that a path is being sought again, hence
        // checking and not new.
        next_ice = ice_ever_connected ? IceConnectionState::checking : IceConnectionState::new_;
        break;
      case NICE_COMPONENT_STATE_CONNECTING:
        next_ice = IceConnectionState::checking;
        break;
      case NICE_COMPONENT_STATE_CONNECTED:
      case NICE_COMPONENT_STATE_READY:
        // The agent only learns of a peer gone quiet when consent runs out after 30 s; the
        // silence of media and reports says so much sooner.
        next_ice = silent ? IceConnectionState::disconnected : IceConnectionState::connected;
        break;
      case NICE_COMPONENT_STATE_FAILED:
        next_ice = IceConnectionState::failed;
        break;
      default:
        break;
    }
    set_state(ice, next_ice, handlers.ice_connection_state);

    // The order of the tests is their priority: closed by the peer, failed, disconnected,
    // connected, new. What matches none stays connecting, for example when ICE is connected but
    // DTLS has not yet produced media.
    PeerConnectionState next = PeerConnectionState::connecting;
    const auto dtls_state = dtls ? std::optional(dtls->state()) : std::nullopt;
    if (remote_closed)
      next = PeerConnectionState::closed;
    else if (ice == IceConnectionState::failed || dtls_state == crypto::dtls::State::failed ||
             srtp_failed)
      next = PeerConnectionState::failed;
    else if (ice == IceConnectionState::disconnected)
      next = PeerConnectionState::disconnected;
    else if (ice == IceConnectionState::connected && media)
      next = PeerConnectionState::connected;
    else if (ice == IceConnectionState::new_ && !dtls_started)
      next = PeerConnectionState::new_;
    // A connection the peer has closed stays closed.
    if (connection == PeerConnectionState::closed) return;
    set_state(connection, next, handlers.connection_state);
  }

  // --- ICE --------------------------------------------------------------------------------

  static void on_new_candidate(NiceAgent*, NiceCandidate* candidate, gpointer data) {
    static_cast<Impl*>(data)->new_candidate(candidate);
  }

  void new_candidate(const NiceCandidate* nc) {
    // Drops what the single UDP component over IPv4 can't use, including candidates of other
    // streams and components.
    if (closed || !nc || nc->stream_id != stream || nc->component_id != component_id ||
        nc->transport != NICE_CANDIDATE_TRANSPORT_UDP || nice_address_ip_version(&nc->addr) != 4)
      return;
    Candidate c;
    c.foundation = nc->foundation;
    c.component = static_cast<std::uint16_t>(nc->component_id);
    c.priority = nc->priority;
    c.address = address_text(nc->addr);
    c.port = static_cast<std::uint16_t>(nice_address_get_port(&nc->addr));
    c.type = from_nice(nc->type);
    // Under the relay policy a host or reflexive candidate would tell the peer the addresses that
    // the policy keeps back.
    if (config.policy == IcePolicy::relay && c.type != CandidateType::relay) return;
    // Address and port are filled in together or not at all. A host candidate has no related
    // address.
    if (c.type != CandidateType::host && nice_address_is_valid(&nc->base_addr) &&
        nice_address_ip_version(&nc->base_addr) == 4) {
      c.related_address = address_text(nc->base_addr);
      c.related_port = static_cast<std::uint16_t>(nice_address_get_port(&nc->base_addr));
    }
    std::string line;
    // `candidate_line` also validates. A candidate it refuses is left out before it is stored, so
    // it can't later make `write_sdp` fail for a whole description.
    try {
      line = candidate_line(c);
    } catch (const Error&) {
      return;  // nothing a peer could read
    }
    // Kept even when it is also trickled, because later descriptions list it.
    local_candidates.push_back(c);
    if (handlers.local_candidate) {
      // Built now rather than when the event runs, so the candidate keeps the username fragment it
      // was gathered under even if ICE restarts in between.
      CandidateInit init{line, mid, 0, local_ufrag, std::nullopt};
      post_event([this, init] { handlers.local_candidate(init); });
    }
  }

  static void on_gathering_done(NiceAgent*, guint stream_id, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (stream_id != self->stream || self->closed) return;
    self->set_state(self->gathering, IceGatheringState::complete,
                    self->handlers.ice_gathering_state);
    if (self->handlers.local_candidate) {
      // An empty candidate text marks the end of gathering; `add_remote_candidate` reads it the
      // same way.
      CandidateInit init{"", self->mid, 0, self->local_ufrag, std::nullopt};
      self->post_event([self, init] { self->handlers.local_candidate(init); });
    }
  }

  static void on_component_state(NiceAgent*, guint stream_id, guint component_id_, guint state,
                                 gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (stream_id != self->stream || component_id_ != component_id || self->closed) return;
    self->component = static_cast<NiceComponentState>(state);
    if (state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) {
      // A path checked just now counts as hearing from the peer.
      self->silent = false;
      self->last_heard = Clock::now();
      // Has to be set before the next call, which does nothing while it is false.
      self->ice_ever_connected = true;
      self->maybe_start_dtls();
    }
    self->update_states();
  }

  void start_gathering() {
    // The first local description, offer or answer, starts gathering; later ones find it started.
    if (gathering_started) return;
    gathering_started = true;
    set_state(gathering, IceGatheringState::gathering, handlers.ice_gathering_state);
    if (!nice_agent_gather_candidates(agent, stream)) throw Error("ice: gathering failed");
  }

  // ICE starts over with fresh local credentials; media keeps going on the old pair until a
  // new one is chosen.
  void restart_ice(const std::string& ufrag, const std::string& pwd) {
    // Before gathering there is nothing to restart, and new credentials are enough. That happens
    // when the very first offer is already made with `ice_restart`.
    if (gathering_started && !nice_agent_restart_stream(agent, stream))
      throw Error("ice: restart failed");
    if (!nice_agent_set_local_credentials(agent, stream, ufrag.c_str(), pwd.c_str()))
      throw Error("ice: credentials refused");
    // Recorded only after the agent accepted them, so descriptions name the credentials it really
    // uses.
    local_ufrag = ufrag;
    local_pwd = pwd;
  }

  void set_remote_ice(const SessionDescription& d) {
    // Set every time: a restart of ours has made the agent forget them.
    if (!nice_agent_set_remote_credentials(agent, stream, d.ice_ufrag.c_str(), d.ice_pwd.c_str()))
      throw Error("ice: remote credentials refused");
    // Compares with the previous description, so callers must run this before they replace
    // `remote`. New credentials start a new allowance of candidates.
    if (!remote || remote->ice_ufrag != d.ice_ufrag) remote_candidate_count = 0;
    for (const Candidate& c : d.candidates) {
      try {
        add_candidate(c);
      } catch (const Error&) {
        // A description's candidate we can't use (IPv6, mDNS) is passed over.
      }
    }
    // Comes after the candidates, since it tells the agent that no more will follow.
    if (d.end_of_candidates) nice_agent_peer_candidate_gathering_done(agent, stream);
  }

  // Throws for a candidate the agent can't take. A trickled one passes that error to the caller,
  // while `set_remote_ice` swallows it so that one odd candidate doesn't spoil a description.
  void add_candidate(const Candidate& c) {
    if (c.component != component_id) throw Error("candidate of another component");
    if (!is_ipv4_literal(c.address)) throw Error("candidate address is no IPv4 literal");
    if (c.port == 0) throw Error("candidate without port");
    // Bounds what a peer can make the agent check under one set of credentials, however the
    // candidates arrive.
    if (remote_candidate_count >= max_candidates) throw Error("too many candidates");
    NiceCandidate* nc = nice_candidate_new(to_nice(c.type));
    nc->transport = NICE_CANDIDATE_TRANSPORT_UDP;
    nc->stream_id = stream;
    nc->component_id = component_id;
    nc->priority = c.priority;
    // Copies with a bound: the field has a fixed size and is terminated in any case.
    g_strlcpy(nc->foundation, c.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
    nice_address_init(&nc->addr);
    nice_address_set_from_string(&nc->addr, c.address.c_str());
    nice_address_set_port(&nc->addr, c.port);
    // The list exists only for this call. List and candidate stay ours and are freed whether or
    // not the agent accepts.
    GSList* list = g_slist_append(nullptr, nc);
    const int added = nice_agent_set_remote_candidates(agent, stream, component_id, list);
    g_slist_free(list);
    nice_candidate_free(nc);
    // The agent returns how many it added, and a negative number on error. Zero is no error here
    // and still counts toward the limit.
    if (added < 0) throw Error("ice: candidate refused");
    ++remote_candidate_count;
  }

  // The one way out for DTLS, RTP and RTCP. An empty or oversized datagram is dropped, and the
  // agent's result is ignored: lost datagrams are ordinary here, and DTLS repeats its own.
  void send_datagram(std::span<const std::uint8_t> data) {
    if (!agent || data.empty() || data.size() > detail::max_datagram) return;
    nice_agent_send(agent, stream, component_id, static_cast<guint>(data.size()),
                    reinterpret_cast<const gchar*>(data.data()));
  }

  static void on_receive(NiceAgent*, guint stream_id, guint component_id_, guint size, gchar* buf,
                         gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (stream_id != self->stream || component_id_ != component_id || !buf) return;
    self->receive(std::span(reinterpret_cast<const std::uint8_t*>(buf), size));
  }

  // What arrives on the one component, told apart by its first byte (RFC 7983).
  void receive(std::span<const std::uint8_t> datagram) {
    if (closed || datagram.empty() || datagram.size() > detail::max_datagram) return;
    // Any datagram of acceptable size counts as a sign of life, before its kind is known.
    last_heard = Clock::now();
    if (silent) {
      silent = false;
      update_states();
    }
    const std::uint8_t first = datagram[0];
    // 20 to 63 is DTLS; 128 to 191 is RTP or RTCP, whose version 2 sets the top two bits to 10.
    // First bytes outside both ranges are ignored.
    if (first >= 20 && first <= 63) {
      if (!dtls) return;  // the handshake is sent again, by then we have one
      dtls->receive(datagram);
      // Handling a datagram may finish the handshake, close it or move its timer, so the follow-up
      // must come after each call into DTLS.
      after_dtls();
    } else if (first >= 128 && first <= 191) {
      // Without keys nothing can be unprotected, so media that overtakes the end of the handshake
      // is dropped.
      if (!media) return;
      // With rtcp-mux both kinds share this range and the same path, so the first byte alone can't
      // separate them.
      if (is_rtcp(datagram))
        media->receive_rtcp(datagram);
      else
        receive_rtp(datagram);
    }
  }

  // --- DTLS -------------------------------------------------------------------------------

  void create_transport(crypto::dtls::Role role) {
    // A later negotiation keeps the running transport, along with its keys and role.
    if (dtls) return;
    // Fixes the role for the rest of the call: `own_setup` announces it and `start_srtp` picks the
    // keys by it.
    dtls_role = role;
    try {
      // Needs `remote` to be set already, as the peer's certificate is held against its
      // fingerprint. The send callback may capture `this` because the transport is owned by this
      // object.
      dtls = std::make_unique<crypto::dtls::Transport>(
          certificate, role, remote->fingerprint,
          [this](std::span<const std::uint8_t> d) { send_datagram(d); });
    } catch (const std::runtime_error& e) {
      throw Error(std::string("dtls: ") + e.what());
    }
    maybe_start_dtls();
  }

  void maybe_start_dtls() {
    // The transport and the first path can come in either order. Both call this, and the later one
    // starts the handshake.
    if (!dtls || dtls_started || !ice_ever_connected) return;
    dtls_started = true;
    dtls->start();
    after_dtls();
  }

  static gboolean on_dtls_timer(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The timer fires once and returning G_SOURCE_REMOVE detaches it. Our reference is given up
    // first, so that `after_dtls` can store a new timer in the same place.
    g_source_unref(self->dtls_timer);
    self->dtls_timer = nullptr;
    if (self->dtls) {
      self->dtls->on_timeout();
      self->after_dtls();
    }
    return G_SOURCE_REMOVE;
  }

  // Brings everything that hangs on DTLS up to date: media, the peer's close, the retransmission
  // timer and the visible states.
  void after_dtls() {
    if (closed || !dtls) return;
    const crypto::dtls::State state = dtls->state();
    // Media is made once. After a failure it isn't tried again, since the same keys would be used.
    if (state == crypto::dtls::State::connected && !media && !srtp_failed) start_srtp();
    // A close of our own returned above already, so this one came from the peer.
    if (state == crypto::dtls::State::closed && dtls_started) remote_closed = true;
    // The deadline may have moved with each flight, so the old timer is replaced rather than kept.
    drop_source(dtls_timer);
    if (const auto due = dtls->timeout(); due && state == crypto::dtls::State::connecting) {
      // Rounded up so the timer doesn't fire before the deadline: 12.3 ms waits 13 ms. An overdue
      // deadline is negative and is raised to 0 below, as the unsigned cast would make a wait of
      // weeks out of it.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
      dtls_timer =
          g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(wait.count(), 0)));
      g_source_set_callback(dtls_timer, on_dtls_timer, this, nullptr);
      g_source_attach(dtls_timer, context.main_context);
    }
    update_states();
  }

  void start_srtp() {
    const auto& keys = dtls->keys();
    if (!keys) return;
    try {
      media = std::make_unique<detail::AudioStream>(*keys, dtls_role == crypto::dtls::Role::client,
                                                    track.ssrc, cname);
    } catch (const Error&) {
      // Remembered as a flag rather than thrown, because this runs from loop callbacks.
      // `update_states` then reports the connection as failed.
      srtp_failed = true;
      return;
    }
    schedule_report();
  }

  // --- media ------------------------------------------------------------------------------

  void receive_rtp(std::span<const std::uint8_t> datagram) {
    // Accepts both Opus numbers, since an answer may number Opus differently: with 111 in our
    // offer and 96 in the answer, packets of either type are taken.
    auto packet = media->receive_rtp(datagram, local_pt, send_pt);
    if (!packet || !handlers.remote_packet) return;
    // The event owns its packet, as the datagram's buffer needn't outlast this call.
    post_event([this, packet = std::move(*packet)] {
      handlers.remote_packet(packet.header, packet.payload);
    });
  }

  void write_sample(std::span<const std::uint8_t> frame, std::chrono::microseconds duration) {
    // Bad arguments throw whatever the state, whereas a good frame that comes too early or too
    // late is dropped quietly below. A caller can therefore start its encoder before the call is
    // connected.
    if (frame.size() > max_payload) throw Error("sample too large");
    if (duration.count() < 0) throw Error("negative sample duration");
    // Media goes on while a path is being re-checked or has gone quiet: it may come back.
    if (closed || !media || connection == PeerConnectionState::failed ||
        connection == PeerConnectionState::closed)
      return;
    for (const Bytes& datagram :
         media->packetize(frame, duration, send_pt, config.outgoing_rtp_filter))
      send_datagram(datagram);
  }

  // Reports every second or so, the interval drawn at random between 0.5 and 1.5 s so that
  // two peers' reports don't fall into step.
  void schedule_report() {
    drop_source(rtcp_timer);
    // The remainder runs from 0 to 1000, so the interval lies between 500 and 1500 ms, both
    // included.
    const guint interval = 500 + random_u32() % 1001;
    rtcp_timer = g_timeout_source_new(interval);
    g_source_set_callback(rtcp_timer, on_rtcp_timer, this, nullptr);
    g_source_attach(rtcp_timer, context.main_context);
  }

  static gboolean on_rtcp_timer(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    g_source_unref(self->rtcp_timer);
    self->rtcp_timer = nullptr;
    if (self->closed || !self->media) return G_SOURCE_REMOVE;
    // When no report can be made this turn is skipped, but the timer is still set again below.
    if (const auto report = self->media->report()) self->send_datagram(*report);
    // Silence is looked for only on this timer. With a limit of 5 s and turns at most 1.5 s apart,
    // it is noticed about 6.5 s after the last datagram at the latest.
    if (!self->silent && Clock::now() - self->last_heard > silence_limit) {
      self->silent = true;
      self->update_states();
    }
    self->schedule_report();
    return G_SOURCE_REMOVE;
  }

  // --- descriptions -----------------------------------------------------------------------

  std::optional<SetupRole> own_setup() const {
    // Empty until a negotiation has fixed the role; the caller then offers actpass.
    if (!dtls_role) return std::nullopt;
    return *dtls_role == crypto::dtls::Role::client ? SetupRole::active : SetupRole::passive;
  }

  // The part that offers and answers share. The caller still has to fill in the session version,
  // the ICE credentials and the setup role.
  SessionDescription own_description(SdpType type) const {
    SessionDescription d;
    d.type = type;
    d.session_id = session_id;
    d.mid = mid;
    d.opus_payload_type = local_pt;
    d.fingerprint = certificate.fingerprint();
    d.stream_id = track.stream_id;
    d.track_id = track.track_id;
    d.candidates = local_candidates;
    // `write_sdp` refuses a longer list, so the surplus is cut here instead of failing the whole
    // description.
    if (d.candidates.size() > max_candidates) d.candidates.resize(max_candidates);
    d.end_of_candidates = gathering == IceGatheringState::complete;
    return d;
  }

  void check_open() const {
    if (closed) throw Error("connection closed");
  }

  DescriptionInit create_offer(bool ice_restart) {
    check_open();
    // Only set aside for now. The agent keeps its present credentials until `set_local` takes the
    // offer, so an offer that is never set disturbs nothing; another offer made before then
    // carries the same pending pair.
    if (ice_restart) pending_credentials = {random_ice_text(8), random_ice_text(24)};
    SessionDescription d = own_description(SdpType::offer);
    d.session_version = ++session_version;
    d.ice_ufrag = pending_credentials ? pending_credentials->first : local_ufrag;
    d.ice_pwd = pending_credentials ? pending_credentials->second : local_pwd;
    // Actpass leaves the choice to the peer the first time; afterwards the offer repeats the role
    // the transport already has.
    d.setup = own_setup().value_or(SetupRole::actpass);
    created_offer = DescriptionInit{SdpType::offer, write_sdp(d)};
    return *created_offer;
  }

  DescriptionInit create_answer() {
    check_open();
    // `answer_role` was worked out when the remote offer was set.
    if (signaling != SignalingState::have_remote_offer || !answer_role)
      throw Error("no remote offer to answer");
    // The media section id and Opus number in it were taken over from the peer's offer by
    // `set_remote`.
    SessionDescription d = own_description(SdpType::answer);
    d.session_version = ++session_version;
    d.ice_ufrag = local_ufrag;
    d.ice_pwd = local_pwd;
    d.setup = *answer_role == crypto::dtls::Role::client ? SetupRole::active : SetupRole::passive;
    created_answer = DescriptionInit{SdpType::answer, write_sdp(d)};
    return *created_answer;
  }

  void set_local(const DescriptionInit& description) {
    check_open();
    if (description.type == SdpType::offer) {
      // A further offer may replace one that is still unanswered.
      if (signaling != SignalingState::stable && signaling != SignalingState::have_local_offer)
        throw Error("an offer of the peer is pending");
      // Compared as whole text, so a description edited between creating and setting it is
      // refused.
      if (!created_offer || created_offer->sdp != description.sdp)
        throw Error("offer not made by this connection");
      SessionDescription d = read_sdp(description.sdp, SdpType::offer);
      // A fragment other than the agent's present one marks a restart offer, and this is where the
      // restart takes effect. The first ordinary offer carries the credentials from `setup` and
      // skips it.
      if (d.ice_ufrag != local_ufrag) {
        restart_ice(d.ice_ufrag, d.ice_pwd);
        // The restart made the agent forget the peer's candidates, so their count begins again.
        remote_candidate_count = 0;
      }
      pending_credentials.reset();
      // The side whose offer is being set takes the controlling ICE role; `set_remote` takes the
      // other for a peer's offer.
      g_object_set(agent, "controlling-mode", TRUE, nullptr);
      local = std::move(d);
      local_text = description;
      set_signaling(SignalingState::have_local_offer);
      // Follows the signalling change, so its event is queued ahead of the gathering state.
      start_gathering();
    } else {
      if (signaling != SignalingState::have_remote_offer) throw Error("no remote offer to answer");
      if (!created_answer || created_answer->sdp != description.sdp)
        throw Error("answer not made by this connection");
      local = read_sdp(description.sdp, SdpType::answer);
      local_text = description;
      set_signaling(SignalingState::stable);
      start_gathering();
      // The offer has already supplied the fingerprint and the role. In a later negotiation this
      // returns at once.
      create_transport(*answer_role);
    }
  }

  void set_remote(const DescriptionInit& description) {
    check_open();
    if (description.type == SdpType::offer && signaling != SignalingState::stable &&
        signaling != SignalingState::have_remote_offer)
      throw Error("an offer of ours is pending");
    if (description.type == SdpType::answer && signaling != SignalingState::have_local_offer)
      throw Error("no offer of ours to answer");
    // State, syntax and fingerprint are checked before anything changes, so a description refused
    // by these leaves the connection as it was.
    SessionDescription d = read_sdp(description.sdp, description.type);
    // The DTLS transport was bound to the first fingerprint and is not rebuilt, so another
    // certificate can't be taken up within the call.
    if (remote && d.fingerprint != remote->fingerprint)
      throw Error("the peer's certificate changed");
    if (description.type == SdpType::offer) {
      // Our role mirrors the peer's: active makes us the server, while passive or actpass makes us
      // the client.
      crypto::dtls::Role role =
          d.setup == SetupRole::active ? crypto::dtls::Role::server : crypto::dtls::Role::client;
      if (dtls_role) {
        // Actpass fits whichever role we have. If we are the client and a later offer says active,
        // we would have to become the server, which a running transport can't do.
        if (d.setup != SetupRole::actpass && role != *dtls_role)
          throw Error("the peer's dtls role changed");
        role = *dtls_role;
      }
      // A new username fragment in an offer is the peer restarting ICE: so do we.
      if (remote && d.ice_ufrag != remote->ice_ufrag)
        restart_ice(random_ice_text(8), random_ice_text(24));
      g_object_set(agent, "controlling-mode", FALSE, nullptr);
      // The offer decides the section id and the Opus number for both directions, and our answer
      // repeats them.
      mid = d.mid;
      local_pt = d.opus_payload_type;
      send_pt = d.opus_payload_type;
      answer_role = role;
      // Must precede the assignment of `remote`, whose old username fragment it compares with.
      set_remote_ice(d);
      remote = std::move(d);
      remote_text = description;
      set_signaling(SignalingState::have_remote_offer);
    } else {
      if (d.mid != mid) throw Error("answer of another media section");
      const crypto::dtls::Role role =
          d.setup == SetupRole::active ? crypto::dtls::Role::server : crypto::dtls::Role::client;
      if (dtls_role && role != *dtls_role) throw Error("the peer's dtls role changed");
      // Only the sending number follows the answer; what we receive stays as our offer announced
      // it.
      send_pt = d.opus_payload_type;
      set_remote_ice(d);
      remote = std::move(d);
      remote_text = description;
      set_signaling(SignalingState::stable);
      // Comes last because it reads the fingerprint from `remote` and may start the handshake at
      // once if a path is already up.
      create_transport(role);
    }
  }

  void add_remote_candidate(const CandidateInit& init) {
    check_open();
    if (!remote) throw Error("no remote description");
    // The fragment ties a candidate to one round of ICE, so a late one from before a restart is
    // refused instead of being tried with the new credentials.
    if (init.username_fragment && *init.username_fragment != remote->ice_ufrag)
      throw Error("candidate of another username fragment");
    if (init.sdp_mid && *init.sdp_mid != mid) throw Error("candidate of another media section");
    // There is a single media section, so 0 is the only index that fits.
    if (init.sdp_mline_index && *init.sdp_mline_index != 0)
      throw Error("candidate of another media section");
    if (init.candidate.empty()) {
      nice_agent_peer_candidate_gathering_done(agent, stream);
      return;
    }
    add_candidate(read_candidate(init.candidate));
  }

  std::optional<SelectedPair> selected_pair() const {
    if (closed || !agent) return std::nullopt;
    NiceCandidate* l = nullptr;
    NiceCandidate* r = nullptr;
    // Without a chosen pair there is nothing to report. The pointers are not freed here; the
    // values are copied out while still on the context thread.
    if (!nice_agent_get_selected_pair(agent, stream, component_id, &l, &r) || !l || !r)
      return std::nullopt;
    SelectedPair p;
    p.local_type = from_nice(l->type);
    p.local_address = address_text(l->addr);
    p.local_port = static_cast<std::uint16_t>(nice_address_get_port(&l->addr));
    p.remote_type = from_nice(r->type);
    p.remote_address = address_text(r->addr);
    p.remote_port = static_cast<std::uint16_t>(nice_address_get_port(&r->addr));
    return p;
  }
};

PeerConnection::PeerConnection(Context& context, Configuration configuration, Handlers handlers,
                               LocalTrack track) {
  // Checked up front, before the slower server lookups and certificate generation.
  for (const std::string& ip : configuration.local_addresses)
    if (!is_ipv4_literal(ip)) throw Error("local address is no IPv4 literal");
  // Done on the caller's thread, since a lookup may block and would hold up other connections that
  // share the loop.
  Servers servers = read_servers(configuration.ice_servers);
  try {
    // Has to be a shared pointer, because `dispatch_events` takes another reference to stay alive
    // while handlers run.
    impl_ = std::make_shared<Impl>(*context.impl_, std::move(configuration), std::move(handlers),
                                   std::move(track), std::move(servers));
  } catch (const std::runtime_error& e) {
    // Our own errors pass unchanged; other runtime errors, such as those from making the
    // certificate, are turned into `Error` so that callers catch one type.
    if (dynamic_cast<const Error*>(&e)) throw;
    throw Error(std::string("dtls: ") + e.what());
  }
  try {
    impl_->context.run([this] { impl_->setup(); });
  } catch (...) {
    // A constructor that throws doesn't get its destructor run, so the agent has to be released
    // here.
    close();
    throw;
  }
}

PeerConnection::~PeerConnection() { close(); }

DescriptionInit PeerConnection::create_offer(bool ice_restart) {
  // Capturing by reference is sound here and in the methods below, because `run` returns only
  // after the closure has finished. An exception thrown inside comes out of this call.
  return impl_->context.run([&] { return impl_->create_offer(ice_restart); });
}

DescriptionInit PeerConnection::create_answer() {
  return impl_->context.run([&] { return impl_->create_answer(); });
}

void PeerConnection::set_local_description(const DescriptionInit& description) {
  impl_->context.run([&] { impl_->set_local(description); });
}

void PeerConnection::set_remote_description(const DescriptionInit& description) {
  impl_->context.run([&] { impl_->set_remote(description); });
}

std::optional<DescriptionInit> PeerConnection::local_description() const {
  return impl_->context.run([&]() -> std::optional<DescriptionInit> {
    // `local` and `local_text` are set together, so testing one covers both. The text is written
    // anew and can therefore list more candidates than the one that was set.
    if (!impl_->local_text) return std::nullopt;
    // The candidates gathered since the description was set belong to it too.
    SessionDescription d = *impl_->local;
    d.candidates = impl_->local_candidates;
    if (d.candidates.size() > max_candidates) d.candidates.resize(max_candidates);
    d.end_of_candidates = impl_->gathering == IceGatheringState::complete;
    return DescriptionInit{d.type, write_sdp(d)};
  });
}

std::optional<DescriptionInit> PeerConnection::remote_description() const {
  return impl_->context.run([&] { return impl_->remote_text; });
}

void PeerConnection::add_remote_candidate(const CandidateInit& candidate) {
  impl_->context.run([&] { impl_->add_remote_candidate(candidate); });
}

void PeerConnection::write_sample(std::span<const std::uint8_t> opus_frame,
                                  std::chrono::microseconds duration) {
  // The caller waits until the frame has been handled, so its buffer needs to live no longer than
  // this call.
  impl_->context.run([&] { impl_->write_sample(opus_frame, duration); });
}

std::optional<double> PeerConnection::round_trip_time() const {
  return impl_->context.run([&]() -> std::optional<double> {
    // Empty until DTLS has keyed the media, and after that until a report from the peer allows a
    // measurement.
    if (!impl_->media) return std::nullopt;
    return impl_->media->round_trip_time();
  });
}

std::optional<SelectedPair> PeerConnection::selected_pair() const {
  return impl_->context.run([&] { return impl_->selected_pair(); });
}

SignalingState PeerConnection::signaling_state() const {
  return impl_->context.run([&] { return impl_->signaling; });
}

IceConnectionState PeerConnection::ice_connection_state() const {
  return impl_->context.run([&] { return impl_->ice; });
}

IceGatheringState PeerConnection::ice_gathering_state() const {
  return impl_->context.run([&] { return impl_->gathering; });
}

PeerConnectionState PeerConnection::connection_state() const {
  return impl_->context.run([&] { return impl_->connection; });
}

void PeerConnection::close() {
  if (!impl_) return;
  // A repeated call, such as the destructor's after an explicit close, gets no future and returns
  // without waiting.
  auto done = impl_->context.run([&] { return impl_->close_here(); });
  // On the context thread itself the agent finishes later, when the loop runs again.
  if (done && !impl_->context.on_thread()) done->wait_for(close_wait);
}

}  // namespace rtc
