#pragma once

#include <QString>

/// Adds the deployment's extra CA certificates (a test or demo deployment's private CA) to
/// the certificates every TLS connection trusts. Verification itself stays on.
/// Returns an error text, or an empty string on success.
QString installDeploymentCertificates();
