// The printer behind a socket:// or lpd:// queue, asked over SNMP as one source of the loop.
#include "SnmpPrinterBehind.h"

#include <cups/cups.h>
#include <cups/file.h>
#include <net-snmp/library/large_fd_set.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>
#if __has_include(<sys/random.h>)
#include <sys/random.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "MonotonicClock.h"

static_assert(std::is_same_v<oid, unsigned long>, "row indexes hold net-snmp's sub-identifiers");

namespace {

constexpr char kDefaultServerRoot[] = "/etc/cups";
constexpr char kDefaultCommunity[] = "public";
constexpr int kSnmpPort = 161;
constexpr std::size_t kUriPartMax = 1024;
constexpr std::size_t kConfLineMax = 1024;
// A request unanswered this long is sent again once, then the look counts as unanswered: a
// printer switched off shows within a look's pace and these, under 5 s.
constexpr long kRequestTimeoutMicroseconds = 750000;
constexpr int kRequestRetries = 1;
constexpr double kRequestTimeoutSeconds = kRequestTimeoutMicroseconds / 1e6;
// The library finds a request expired only once its own clock, read to the microsecond, is past
// the request's time: one it did not find so yet is looked at again this much later.
constexpr double kExpiryRecheckSeconds = 0.001;
// Rows of each column a get-bulk asks for: a small printer's tables in one request, within the
// 64 values that many agents answer at most.
constexpr std::size_t kRepetitions = 7;
// However an agent answers, a look stops after this many requests.
constexpr std::size_t kMostRequestsPerLook = 2 * kMostMibRows + 16;
// Datagrams read at one wake; when more are waiting, the socket rests this long before the next
// batch. Only the printer's address and port reach the connected socket, and the printer sends
// one answer a request: what floods it is a sender that forges the printer's address, and it
// costs at most some 3,200 reads a second while a request is out.
constexpr int kMostReadsPerWake = 64;
constexpr double kReadRestSeconds = 0.02;
// A request id is a positive 32-bit INTEGER, as net-snmp's own are.
constexpr std::uint32_t kRequestIdMask = 0x7fffffff;

// The columns a look walks, each a table's column named by its sub-identifiers.
enum class Field {
  kTrayCapacity,
  kTrayLevel,
  kSupplyClass,
  kSupplyType,
  kSupplyCapacity,
  kSupplyLevel,
  kDeviceStatus,
  kPrinterStatus,
  kErrorState
};
constexpr std::size_t kColumnLength = 11;
struct ColumnOid {
  Field field;
  std::array<oid, kColumnLength> id;
};
constexpr ColumnOid kColumns[] = {
    // prtInputMaxCapacity and prtInputCurrentLevel (RFC 3805).
    {Field::kTrayCapacity, {1, 3, 6, 1, 2, 1, 43, 8, 2, 1, 9}},
    {Field::kTrayLevel, {1, 3, 6, 1, 2, 1, 43, 8, 2, 1, 10}},
    // prtMarkerSuppliesClass, ...Type, ...MaxCapacity and ...Level.
    {Field::kSupplyClass, {1, 3, 6, 1, 2, 1, 43, 11, 1, 1, 4}},
    {Field::kSupplyType, {1, 3, 6, 1, 2, 1, 43, 11, 1, 1, 5}},
    {Field::kSupplyCapacity, {1, 3, 6, 1, 2, 1, 43, 11, 1, 1, 8}},
    {Field::kSupplyLevel, {1, 3, 6, 1, 2, 1, 43, 11, 1, 1, 9}},
    // hrDeviceStatus, hrPrinterStatus and hrPrinterDetectedErrorState (RFC 2790).
    {Field::kDeviceStatus, {1, 3, 6, 1, 2, 1, 25, 3, 2, 1, 5}},
    {Field::kPrinterStatus, {1, 3, 6, 1, 2, 1, 25, 3, 5, 1, 1}},
    {Field::kErrorState, {1, 3, 6, 1, 2, 1, 25, 3, 5, 1, 2}},
};

std::optional<std::int32_t> integerOf(const netsnmp_variable_list& value) {
  if (value.type != ASN_INTEGER || value.val.integer == nullptr) return std::nullopt;
  long number = *value.val.integer;
  if (number < std::numeric_limits<std::int32_t>::min() ||
      number > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(number);
}

std::optional<std::string> octetsOf(const netsnmp_variable_list& value) {
  if (value.type != ASN_OCTET_STR || value.val.string == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(value.val.string), value.val_len);
}

// The library once for the process, reading no configuration of its own and writing no
// persistent state, so that only snmp.conf's community and the feed's own lines count.
void initLibrary() {
  static bool done = false;
  if (done) return;
  done = true;
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_LOAD_HOST_FILES, 1);
  // The feed names objects by number, so no MIB file is read, and the library's own log lines
  // would not say which queue they were about: the feed says what matters itself.
  netsnmp_set_mib_directory("");
  netsnmp_register_loghandler(NETSNMP_LOGHANDLER_NONE, LOG_EMERG);
  init_snmp("ScreenFeed");
}

// A time for the loop to wake by, and nothing to do then.
class DeadlineSource : public WakeSource {
 public:
  explicit DeadlineSource(double at) : at_(at) {}
  double dueAt() const override { return at_; }
  void wake(double) override {}

 private:
  double at_;
};

// A request id that no one else can work out: net-snmp's own count up by one from a seed taken
// from the clock, which another user can narrow down from the process's start time. Zero when
// the system's random source fails, and the request is then not sent.
long randomRequestId() {
  std::uint32_t bits = 0;
  if (getentropy(&bits, sizeof bits) != 0) return 0;
  bits &= kRequestIdMask;
  return bits != 0 ? static_cast<long>(bits) : 1;
}

// The library sends with sendmsg(2) naming the peer, which fails with EISCONN on a connected
// socket on the BSDs; on the connected socket a plain send(2) goes to the peer alone. The
// library's header has declared the data const or not over the years: the template takes either.
template <typename Data>
int sendConnected(netsnmp_transport* transport, Data data, int size, void**, int*) {
  return static_cast<int>(send(transport->sock, data, static_cast<std::size_t>(size), 0));
}

// Connects a client transport's socket to the peer it was made for, whose address net-snmp
// keeps in the transport's data (an address pair, or for IPv6 in older versions the address
// alone), so that the kernel takes datagrams from that address and port only.
bool connectTransport(netsnmp_transport* transport) {
  const sockaddr* peer = nullptr;
  if (transport->data != nullptr &&
      transport->data_length == static_cast<int>(sizeof(netsnmp_indexed_addr_pair))) {
    peer = &static_cast<netsnmp_indexed_addr_pair*>(transport->data)->remote_addr.sa;
  } else if (transport->data != nullptr &&
             transport->data_length == static_cast<int>(sizeof(sockaddr_in6))) {
    peer = static_cast<const sockaddr*>(transport->data);
  }
  socklen_t length = 0;
  if (peer != nullptr && peer->sa_family == AF_INET) length = sizeof(sockaddr_in);
  if (peer != nullptr && peer->sa_family == AF_INET6) length = sizeof(sockaddr_in6);
  if (length == 0) {
    errno = EAFNOSUPPORT;
    return false;
  }
  if (connect(transport->sock, peer, length) != 0) return false;
  transport->f_send = sendConnected;
  return true;
}

bool isException(const netsnmp_variable_list& value) {
  return value.type == SNMP_ENDOFMIBVIEW || value.type == SNMP_NOSUCHOBJECT ||
         value.type == SNMP_NOSUCHINSTANCE;
}

bool sameAnswer(const DeviceAnswer& a, const DeviceAnswer& b) {
  return a.answering == b.answering && a.printer.state == b.printer.state &&
         a.printer.stateReasons == b.printer.stateReasons &&
         a.printer.inputTrays == b.printer.inputTrays && a.printer.supplies == b.printer.supplies;
}

}  // namespace

std::string snmpHost(std::string_view deviceUri) {
  char scheme[kUriPartMax], user[kUriPartMax], host[kUriPartMax], resource[kUriPartMax];
  int port = 0;
  std::string uri(deviceUri);
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user, sizeof user,
                      host, sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK) {
    return "";
  }
  if (strcasecmp(scheme, "socket") != 0 && strcasecmp(scheme, "lpd") != 0) return "";
  return host;
}

std::string cupsSnmpCommunity() {
  const char* root = std::getenv("CUPS_SERVERROOT");
  std::string path =
      std::string(root != nullptr && *root != '\0' ? root : kDefaultServerRoot) + "/snmp.conf";
  std::string community = kDefaultCommunity;
  cups_file_t* file = cupsFileOpen(path.c_str(), "r");
  if (file == nullptr) return community;
  char line[kConfLineMax];
  char* value = nullptr;
  int number = 0;
  while (cupsFileGetConf(file, line, sizeof line, &value, &number) != nullptr) {
    if (strcasecmp(line, "Community") == 0 && value != nullptr && *value != '\0') {
      community = value;
      break;
    }
  }
  cupsFileClose(file);
  return community;
}

SnmpPrinterBehind::SnmpPrinterBehind(std::string queueName, std::string host, double interval,
                                     std::function<void()> news)
    : PrinterBehind(std::move(queueName)),
      host_(std::move(host)),
      interval_(interval),
      news_(std::move(news)),
      community_(cupsSnmpCommunity()),
      version_(SNMP_VERSION_2c),
      repetitions_(kRepetitions) {
  initLibrary();
}

// Closing calls back for the requests still out, which says nothing of the printer.
SnmpPrinterBehind::~SnmpPrinterBehind() {
  closing_ = true;
  if (session_ != nullptr) snmp_sess_close(session_);
}

void SnmpPrinterBehind::follow(const PrinterAttributes& queue,
                               const std::vector<JobAttributes>& queueJobs) {
  bool news = queueNews(queue, queueJobs);
  bool printing = hasCurrentJob(queueJobs);
  // A change at the queue, such as a job that starts, is news of the printer: it is looked at
  // at once, and then each interval while the job prints.
  if ((news || (printing && !printing_)) && !looking_) nextLookAt_ = 0;
  printing_ = printing;
}

PrinterStatus SnmpPrinterBehind::status(const PrinterAttributes& queue,
                                        const std::vector<JobAttributes>& queueJobs,
                                        const std::vector<JobAttributes>&,
                                        const PrinterStatus& last) {
  // Until the printer's first look ends, what the queue knows is all there is.
  if (!tried_) return feedStatus(queue, queueJobs);
  return queueAndDeviceStatus(queue, queueJobs, answer_,
                              everAnswered_ ? last : feedStatus(queue, queueJobs));
}

void SnmpPrinterBehind::awaitAnswer(double seconds, const sigset_t& open) {
  const double deadline = monotonicNow() + seconds;
  DeadlineSource until(deadline);
  WakeLoop alone;
  alone.add(this);
  alone.add(&until);
  while (!tried_ && monotonicNow() < deadline) alone.turn(open);
}

bool SnmpPrinterBehind::open() {
  if (session_ != nullptr) return true;
  netsnmp_session settings;
  snmp_sess_init(&settings);
  // An IPv6 address goes in brackets, before the port.
  std::string peer = host_.find(':') != std::string::npos
                         ? "udp6:[" + host_ + "]:" + std::to_string(kSnmpPort)
                         : "udp:" + host_ + ":" + std::to_string(kSnmpPort);
  settings.peername = peer.data();
  settings.version = version_;
  settings.community = reinterpret_cast<u_char*>(community_.data());
  settings.community_len = community_.size();
  settings.timeout = kRequestTimeoutMicroseconds;
  settings.retries = kRequestRetries;
  // The transport is made as snmp_sess_open makes it, and its socket connected before the
  // session takes it.
  std::string why;
  netsnmp_transport* transport = netsnmp_tdomain_transport(peer.c_str(), 0, "udp");
  if (transport == nullptr) {
    why = snmp_api_errstring(SNMPERR_BAD_ADDRESS);
  } else if (!connectTransport(transport)) {
    why = std::strerror(errno);
    transport->f_close(transport);
    netsnmp_transport_free(transport);
  } else {
    // The session owns the transport from here, and frees it when it cannot open.
    session_ = snmp_sess_add(&settings, transport, nullptr, nullptr);
    if (session_ == nullptr) why = snmp_api_errstring(snmp_errno);
  }
  if (session_ == nullptr && !saidCannotOpen_) {
    // The library's own message would not name the queue; the community is in none.
    std::fprintf(stderr, "ScreenFeed: the printer behind %s (SNMP at %s) cannot be asked: %s\n",
                 queueName_.c_str(), host_.c_str(), why.c_str());
    saidCannotOpen_ = true;
  }
  return session_ != nullptr;
}

int SnmpPrinterBehind::sessionSocket() const {
  const netsnmp_transport* transport =
      session_ != nullptr ? snmp_sess_transport(session_) : nullptr;
  return transport != nullptr ? transport->sock : -1;
}

int SnmpPrinterBehind::fd() const { return looking_ && readsResumeAt_ == 0 ? sessionSocket() : -1; }

double SnmpPrinterBehind::dueAt() const {
  if (!looking_) return nextLookAt_;
  return readsResumeAt_ > 0 ? std::min(readsResumeAt_, requestExpiresAt_) : requestExpiresAt_;
}

void SnmpPrinterBehind::wake(double now) {
  if (readsResumeAt_ > 0 && now >= readsResumeAt_) readsResumeAt_ = 0;
  // What came while no request was out is read at the next look's first wake, and dropped as
  // the answer to no request; an answer ends the look, and the reading with it.
  int fd = this->fd();
  for (int reads = 0; fd >= 0 && fd == this->fd(); ++reads) {
    pollfd ready{fd, POLLIN, 0};
    // An error waiting on the socket, such as a refusal from a host with no agent, is read
    // too, so that it does not keep the descriptor ready.
    if (poll(&ready, 1, 0) <= 0 || !(ready.revents & (POLLIN | POLLERR))) break;
    if (reads == kMostReadsPerWake) {
      readsResumeAt_ = now + kReadRestSeconds;
      break;
    }
    netsnmp_large_fd_set readable;
    netsnmp_large_fd_set_init(&readable, fd + 1);
    NETSNMP_LARGE_FD_SET(fd, &readable);
    snmp_sess_read2(session_, &readable);
    netsnmp_large_fd_set_cleanup(&readable);
  }
  if (looking_ && now >= requestExpiresAt_) expireRequest();
  if (!looking_ && now >= nextLookAt_) startLook(now);
}

void SnmpPrinterBehind::requestSent() {
  // The library reads its clock for the request's time before it returns from the send or tells
  // of the retransmission, so the time counted from this reading ends no sooner than its own.
  requestExpiresAt_ = monotonicNow() + kRequestTimeoutSeconds;
  ++transmissions_;
}

void SnmpPrinterBehind::expireRequest() {
  const std::uint64_t before = transmissions_;
  // The library sends the request again, or ends it with a timeout; the callback tells which.
  snmp_sess_timeout(session_);
  if (looking_ && transmissions_ == before) {
    requestExpiresAt_ = monotonicNow() + kExpiryRecheckSeconds;
  }
}

void SnmpPrinterBehind::startLook(double now) {
  if (!open()) {
    endLook(false, now);
    return;
  }
  snmp_sess_session(session_)->version = version_;
  columns_.clear();
  for (const ColumnOid& column : kColumns) {
    columns_.push_back({std::vector<unsigned long>(column.id.begin(), column.id.end())});
  }
  trays_.clear();
  supplies_.clear();
  printers_.clear();
  deviceStatus_.clear();
  repetitions_ = kRepetitions;
  requests_ = 0;
  readsResumeAt_ = 0;
  looking_ = true;
  if (!sendNext()) endLook(false, now);
}

bool SnmpPrinterBehind::sendNext() {
  asked_.clear();
  netsnmp_pdu* request =
      snmp_pdu_create(version_ == SNMP_VERSION_1 ? SNMP_MSG_GETNEXT : SNMP_MSG_GETBULK);
  if (version_ != SNMP_VERSION_1) {
    request->non_repeaters = 0;
    request->max_repetitions = static_cast<long>(repetitions_);
  }
  // The library keeps an id set before sending, for the request and its retransmission.
  request->reqid = randomRequestId();
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].done) continue;
    snmp_add_null_var(request, columns_[i].at.data(), columns_[i].at.size());
    asked_.push_back(i);
  }
  ++requests_;
  if (asked_.empty() || request->reqid == 0 ||
      snmp_sess_async_send(session_, request, onResponse, this) == 0) {
    snmp_free_pdu(request);
    return false;
  }
  requestSent();
  return true;
}

int SnmpPrinterBehind::onResponse(int operation, snmp_session*, int, snmp_pdu* pdu, void* magic) {
  auto* printer = static_cast<SnmpPrinterBehind*>(magic);
  if (printer->closing_) return 1;
  // A request sent again has its time again; only an answer, or a request that timed out or
  // could not be sent, ends what the request was for.
  if (operation == NETSNMP_CALLBACK_OP_RESEND) {
    printer->requestSent();
    return 1;
  }
  const double now = monotonicNow();
  if (operation == NETSNMP_CALLBACK_OP_TIMED_OUT || operation == NETSNMP_CALLBACK_OP_SEND_FAILED) {
    printer->endLook(false, now);
    return 1;
  }
  if (operation != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || pdu == nullptr) return 1;
  // Not the printer's answer, though its id is the request's: the library keeps the request
  // out, and the printer's own answer may still come within its time.
  if (!printer->answersRequest(*pdu)) return 0;
  printer->versionKnown_ = true;
  printer->take(pdu);
  bool more = std::any_of(printer->columns_.begin(), printer->columns_.end(),
                          [](const Column& column) { return !column.done; });
  if (!more || printer->requests_ >= kMostRequestsPerLook || !printer->sendNext()) {
    printer->endLook(true, now);
  }
  return 1;
}

bool SnmpPrinterBehind::answersRequest(const snmp_pdu& pdu) const {
  if (pdu.command != SNMP_MSG_RESPONSE || pdu.version != version_ || asked_.empty()) return false;
  if (pdu.community == nullptr || pdu.community_len != community_.size() ||
      !std::equal(community_.begin(), community_.end(), pdu.community,
                  [](char a, u_char b) { return static_cast<u_char>(a) == b; })) {
    return false;
  }
  std::size_t count = 0;
  for (const netsnmp_variable_list* value = pdu.variables; value != nullptr;
       value = value->next_variable) {
    ++count;
  }
  if (pdu.errstat != SNMP_ERR_NOERROR) {
    // An error gives back the request's own variables, or none.
    if (count > asked_.size()) return false;
    std::size_t position = 0;
    for (const netsnmp_variable_list* value = pdu.variables; value != nullptr;
         value = value->next_variable, ++position) {
      const Column& column = columns_[asked_[position]];
      if (snmp_oid_compare(value->name, value->name_length, column.at.data(), column.at.size()) !=
          0) {
        return false;
      }
    }
    return true;
  }
  // A get-next answers each variable asked, a get-bulk at most the repetitions of each, and each
  // one in a place comes after the one before it there, the first after the one asked.
  if (version_ == SNMP_VERSION_1 ? count != asked_.size() : count > asked_.size() * repetitions_) {
    return false;
  }
  std::vector<std::pair<const oid*, std::size_t>> before;
  for (std::size_t index : asked_) {
    before.emplace_back(columns_[index].at.data(), columns_[index].at.size());
  }
  std::size_t position = 0;
  for (const netsnmp_variable_list* value = pdu.variables; value != nullptr;
       value = value->next_variable, ++position) {
    auto& [name, length] = before[position % before.size()];
    int order = snmp_oid_compare(value->name, value->name_length, name, length);
    // The end of the view names the variable it could not go past.
    if (order < 0 || (order == 0 && !isException(*value))) return false;
    name = value->name;
    length = value->name_length;
  }
  return true;
}

void SnmpPrinterBehind::take(snmp_pdu* pdu) {
  if (pdu->errstat == SNMP_ERR_TOOBIG && repetitions_ > 1) {
    repetitions_ /= 2;
    return;
  }
  if (pdu->errstat == SNMP_ERR_NOSUCHNAME && pdu->errindex >= 1 &&
      static_cast<std::size_t>(pdu->errindex) <= asked_.size()) {
    // SNMPv1's end of a table: the column named ran past the agent's last object.
    columns_[asked_[pdu->errindex - 1]].done = true;
    return;
  }
  if (pdu->errstat != SNMP_ERR_NOERROR) {
    // An error that asking again would not mend ends the look with the rows read.
    for (Column& column : columns_) column.done = true;
    return;
  }
  // A get-next answers one value a column asked, a get-bulk at most the repetitions of each.
  const std::size_t most = asked_.size() * (version_ == SNMP_VERSION_1 ? 1 : repetitions_);
  std::size_t position = 0;
  for (netsnmp_variable_list* value = pdu->variables; value != nullptr && position < most;
       value = value->next_variable, ++position) {
    std::size_t index = asked_[position % asked_.size()];
    Column& column = columns_[index];
    if (column.done) continue;
    const ColumnOid& columnOid = kColumns[index];
    bool inColumn = value->name_length > kColumnLength &&
                    std::equal(columnOid.id.begin(), columnOid.id.end(), value->name);
    // An agent that answers an object at or before the one asked for would never end the walk.
    bool forward =
        snmp_oid_compare(value->name, value->name_length, column.at.data(), column.at.size()) > 0;
    if (isException(*value) || !inColumn || !forward) {
      column.done = true;
      continue;
    }
    column.at.assign(value->name, value->name + value->name_length);
    // One row past the most any printer has is kept, so that the core sees the table is too long.
    if (++column.rows > kMostMibRows) column.done = true;
    RowIndex row(value->name + kColumnLength, value->name + value->name_length);
    switch (columnOid.field) {
      case Field::kTrayCapacity:
        trays_[row].maxCapacity = integerOf(*value);
        break;
      case Field::kTrayLevel:
        trays_[row].level = integerOf(*value);
        break;
      case Field::kSupplyClass:
        supplies_[row].supplyClass = integerOf(*value);
        break;
      case Field::kSupplyType:
        supplies_[row].type = integerOf(*value);
        break;
      case Field::kSupplyCapacity:
        supplies_[row].maxCapacity = integerOf(*value);
        break;
      case Field::kSupplyLevel:
        supplies_[row].level = integerOf(*value);
        break;
      case Field::kDeviceStatus:
        if (std::optional<std::int32_t> status = integerOf(*value)) deviceStatus_[row] = *status;
        break;
      case Field::kPrinterStatus:
        printers_[row].printerStatus = integerOf(*value);
        break;
      case Field::kErrorState:
        printers_[row].errorState = octetsOf(*value);
        break;
    }
  }
}

void SnmpPrinterBehind::endLook(bool answered, double now) {
  looking_ = false;
  // A printer that has never answered may speak only the other version: it is asked that way
  // at once, and the version that answers is kept.
  if (!answered && !versionKnown_ && session_ != nullptr) {
    version_ = version_ == SNMP_VERSION_2c ? SNMP_VERSION_1 : SNMP_VERSION_2c;
    if (!triedBothVersions_) {
      triedBothVersions_ = true;
      startLook(now);
      return;
    }
  }
  triedBothVersions_ = false;
  DeviceAnswer answer;
  if (answered) {
    PrinterMib mib;
    for (const auto& [row, tray] : trays_) mib.trays.push_back(tray);
    for (const auto& [row, supply] : supplies_) mib.supplies.push_back(supply);
    // Each printer with its own device's status, by its hrDeviceIndex.
    for (auto [row, printer] : printers_) {
      auto status = deviceStatus_.find(row);
      if (status != deviceStatus_.end()) printer.deviceStatus = status->second;
      mib.printers.push_back(printer);
    }
    answer.answering = true;
    answer.printer = printerAttributes(mib);
    silentPace_ = kIdleSnmpSeconds;
    nextLookAt_ = now + (printing_ ? std::min(interval_, kIdleSnmpSeconds) : kIdleSnmpSeconds);
    sayAnswers(true, "SNMP at " + host_);
  } else {
    answer.printer = answer_.printer;
    nextLookAt_ = now + silentPace_;
    silentPace_ = std::min(silentPace_ * 2, kSilentSnmpSeconds);
    sayAnswers(false, "SNMP at " + host_);
  }
  bool changed = !tried_ || !sameAnswer(answer, answer_);
  tried_ = true;
  everAnswered_ = everAnswered_ || answer.answering;
  answer_ = std::move(answer);
  if (changed) news_();
}
