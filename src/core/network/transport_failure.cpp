#include "core/network/transport_failure.h"

namespace qavi {

TransportFailure::TransportFailure(QNetworkReply::NetworkError error, QString text)
    : std::runtime_error(text.toStdString()), m_error(error), m_text(std::move(text))
{
}

} // namespace qavi
