# Deployment values: placeholders that a shop's build replaces with -D on the cmake line.
set(KORVEL_POS_ORIGIN "https://pos.korvel.example" CACHE STRING "https origin of the hosted web POS (allowed cross-origin caller)")
set(KORVEL_MAKER_DOMAINS "https://*.korvel.example" CACHE STRING "The maker's domains for the content security policy, space separated")
set(KORVEL_UPDATE_MANIFEST_URL "https://storage.korvel.example/korvel-pos-storage/desktop-releases/latest.json" CACHE STRING "Update manifest URL")
# A placeholder key whose secret half was never kept: a shop's build puts its own here.
set(KORVEL_UPDATE_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgN0M1Q0JFMzIzMUY3QzNDMQpSV1RCdy9jeE1yNWNmSVpubERZK29YWVNDK2VXRXpvcWVEYnNZSmlPdmlHbHFHNFpjZllSOGdFUgo="
    CACHE STRING "Base64 of the minisign public key file that verifies updates (152 characters)")
if(NOT KORVEL_UPDATE_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "KORVEL_UPDATE_PUBKEY must be the Base64 text of a minisign public key file")
endif()
string(LENGTH "${KORVEL_UPDATE_PUBKEY}" _korvel_pubkey_length)
if(NOT _korvel_pubkey_length EQUAL 152)
  message(FATAL_ERROR "KORVEL_UPDATE_PUBKEY must be 152 characters long, not ${_korvel_pubkey_length}")
endif()
set(KORVEL_PACKAGE_MAINTAINER "Korvel <support@korvel.example>" CACHE STRING "Maintainer of the .deb package")
set(KORVEL_PACKAGE_HOMEPAGE "https://korvel.example" CACHE STRING "Homepage of the .deb package")
