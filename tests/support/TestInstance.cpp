/*
 * Builds Csound instances from orchestra and score text and gives them clients over loopback TCP.
 * makeCompiledInstance writes both texts to files, has makeInstance name them in the setup, then
 * initializes the instance. LoopbackClients keeps one listening socket: attach connects a test
 * client to it, accepts the other end into the client table and adds the resulting slot to the
 * instance's client list.
 */
#include "support/TestInstance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "csound/CsoundInstance.h"
#include "csound/Csound_Setup.h"
#include "net/TCP_Client.h"
#include "net/TCP_Client_List.h"
#include "net/TCP_Clients.h"

std::string writeTextFile(const TemporaryDirectory& directory, const std::string& name, const std::string& text) {
    const std::string file = directory.file(name);
    FILE* stream = fopen(file.c_str(), "w");
    if (stream != nullptr) {
        fwrite(text.data(), 1, text.size(), stream);
        fclose(stream);
    }
    return file;
}

void InstanceDeleter::operator()(CsoundInstance* instance) const {
    CsoundInstance_destroy(instance);
}

InstancePointer makeInstance(const std::string& name, int periodSize, const std::string& orchestraPath,
                             const std::string& scorePath) {
    InstancePointer instance(CsoundInstance_init(name.c_str(), periodSize));
    if (instance == nullptr) return instance;
    Csound_Setup* setup = CsoundInstance_getCsoundSetup(instance.get());
    if (!orchestraPath.empty()) Csound_Setup_setOrchestraFilename(setup, "main", orchestraPath.c_str());
    if (!scorePath.empty()) Csound_Setup_setScoreFilename(setup, "main", scorePath.c_str());
    return instance;
}

InstancePointer makeCompiledInstance(const TemporaryDirectory& directory, const std::string& name, int periodSize,
                                     const std::string& orchestra, const std::string& score) {
    InstancePointer instance = makeInstance(name, periodSize, writeTextFile(directory, name + ".orc", orchestra),
                                            writeTextFile(directory, name + ".sco", score));
    // An instance that fails to initialize is destroyed here, so callers need to test only for
    // null.
    if (instance != nullptr && CsoundInstance_initialize(instance.get()) != 0) instance.reset();
    return instance;
}

LoopbackClients::LoopbackClients() : table_(TCP_Clients_init()) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    // Port 0 lets the kernel choose, and getsockname then overwrites the address with the real
    // port. If any step fails port_ stays 0, which connectSlot takes as no listener.
    if (listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(listener_, 8) == 0 && getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port_ = ntohs(address.sin_port);
    }
}

LoopbackClients::~LoopbackClients() {
    clients_.clear();
    if (table_ != nullptr) TCP_Clients_destroy(table_);
    if (listener_ >= 0) close(listener_);
}

TCP_Client* LoopbackClients::connectSlot(OscTestClient& client) {
    // The kernel completes the handshake from the listen backlog, so connecting before accept
    // works within one thread.
    if (table_ == nullptr || port_ == 0 || !client.connect(port_)) return nullptr;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int accepted = accept(listener_, reinterpret_cast<sockaddr*>(&peer), &length);
    if (accepted < 0) return nullptr;
    fcntl(accepted, F_SETFL, fcntl(accepted, F_GETFL, 0) | O_NONBLOCK);
    // Unless the table reports 1 the descriptor still belongs to this function, which closes it.
    if (TCP_Clients_addClientOnSocketWithAddress(table_, accepted, &peer) != 1) {
        close(accepted);
        return nullptr;
    }
    // The add call gives only a status, so the slot is found by its descriptor, which is unique
    // among open ones.
    for (int32_t i = 0; i < TCP_Clients_maxClients(); ++i) {
        TCP_Client* slot = TCP_Clients_client(table_, i);
        if (TCP_Client_socket(slot) == accepted) return slot;
    }
    return nullptr;
}

OscTestClient& LoopbackClients::attach(CsoundInstance* instance) {
    // Held by pointer, so references returned earlier stay valid when the vector grows.
    clients_.push_back(std::make_unique<OscTestClient>());
    OscTestClient& client = *clients_.back();
    TCP_Client* slot = connectSlot(client);
    EXPECT_NE(slot, nullptr) << "no loopback connection";
    if (slot != nullptr) {
        EXPECT_EQ(TCP_Client_List_add(CsoundInstance_clientList(instance), slot), 0);
    }
    return client;
}

std::vector<float> silentPeriod(int frames) {
    // Two samples per frame: 64 frames give 128 zeros.
    return std::vector<float>(static_cast<size_t>(frames) * 2, 0.0f);
}
