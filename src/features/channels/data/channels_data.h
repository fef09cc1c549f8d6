#pragma once

#include "features/channels/data/channels_remote_datasource.h"
#include "features/channels/data/channels_repository_impl.h"

namespace qavi {

// The channel catalogue's data layer over one transport: the datasource and the repository on it.
// Rebuilt with the transport.
class ChannelsData {
public:
    explicit ChannelsData(ApiTransport &transport) : m_remote(transport), m_repository(m_remote) {}
    ChannelsData(const ChannelsData &) = delete;
    ChannelsData &operator=(const ChannelsData &) = delete;

    ChannelsRemoteDatasource &remote() { return m_remote; }
    ChannelsRepository &repository() { return m_repository; }

private:
    ChannelsRemoteDatasource m_remote;
    ChannelsRepositoryImpl m_repository;
};

} // namespace qavi
