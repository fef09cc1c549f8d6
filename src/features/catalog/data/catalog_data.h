#pragma once

#include "features/catalog/data/catalog_remote_datasource.h"
#include "features/catalog/data/catalog_repository_impl.h"

namespace qavi::catalog {

// The catalog's data layer over one transport: the datasource and the repository on it. Rebuilt
// with the transport.
class CatalogData {
public:
    explicit CatalogData(ApiTransport &transport) : m_remote(transport), m_repository(m_remote) {}
    CatalogData(const CatalogData &) = delete;
    CatalogData &operator=(const CatalogData &) = delete;

    CatalogRemoteDatasource &remote() { return m_remote; }
    CatalogRepository &repository() { return m_repository; }

private:
    CatalogRemoteDatasource m_remote;
    CatalogRepositoryImpl m_repository;
};

} // namespace qavi::catalog
