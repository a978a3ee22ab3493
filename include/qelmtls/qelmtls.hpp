// The C++ interface of libqelmtls in one include.
#ifndef QELMTLS_HPP
#define QELMTLS_HPP

#include <qelmtls/api_provider.hpp>
#include <qelmtls/data_store_provider.hpp>
#include <qelmtls/levels.hpp>
#include <qelmtls/outcomes.hpp>
#include <qelmtls/paths.hpp>
#include <qelmtls/qelmtls.h>
#include <qelmtls/service_desc.hpp>
#include <qelmtls/tls_profile_level.hpp>

#endif
