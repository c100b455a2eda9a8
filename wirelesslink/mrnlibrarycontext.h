#pragma once

#include "appboardworker.h"
#include "bootloaderboardworker.h"
#include "businesslogicrepository.h"
#include "firmwareupgradeapi.h"
#include "lastcommandrecord.h"
#include "mrnlibraryconfig.h"
#include "packetreader.h"
#include "tracedatabase.h"

// The reader is built before the workers it feeds; these hand its packets on to
// them, and are whole objects already when the reader takes their addresses.
class ApplicationListenerRelay final : public ApplicationPacketListenerInterface
{
public:
    explicit ApplicationListenerRelay(AppBoardWorker* worker) : worker(worker) {}
    void OnApplicationPacket(ApplicationPacket* packet) override { worker->OnApplicationPacket(packet); }
    void OnAck(AckPacket* packet) override { worker->OnAck(packet); }
    void OnNack(NackPacket* packet) override { worker->OnNack(packet); }

private:
    AppBoardWorker* worker;
};

class BootloaderListenerRelay final : public BootloaderPacketListenerInterface
{
public:
    explicit BootloaderListenerRelay(BootloaderBoardWorker* worker) : worker(worker) {}
    void OnDataPacket(DataPacket* packet) override { worker->OnDataPacket(packet); }
    void OnApplicationPacket(ApplicationPacket* packet) override { worker->OnApplicationPacket(packet); }
    void OnShortWritePacket(ShortWritePacket* packet) override { worker->OnShortWritePacket(packet); }
    void OnAck(AckPacket* packet) override { worker->OnAck(packet); }
    void OnNack(NackPacket* packet) override { worker->OnNack(packet); }

private:
    BootloaderBoardWorker* worker;
};

// The library's object graph, built in member order and torn down in reverse, so
// every part outlives the parts that were given a pointer to it.
struct MrnLibraryContext
{
    explicit MrnLibraryContext(const MrnLibraryConfig& config);
    MrnLibraryContext(const MrnLibraryContext&) = delete;
    MrnLibraryContext& operator=(const MrnLibraryContext&) = delete;

    MrnLibraryConfig config;
    ApplicationListenerRelay applicationRelay;
    BootloaderListenerRelay bootloaderRelay;
    PacketReader reader;
    LastCommandRecord record;
    AppBoardWorker application;
    BootloaderBoardWorker bootloader;
    FirmwareUpgradeApi firmware;
    BusinessLogicRepository business;
    InternalLogicRepository internal;
};
