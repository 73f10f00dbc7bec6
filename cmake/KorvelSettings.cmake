# Deployment values: placeholders that a shop's build replaces with -D on the cmake line.
set(KORVEL_POS_ORIGIN "https://pos.korvel.example" CACHE STRING "https origin of the hosted web POS (allowed cross-origin caller)")
set(KORVEL_MAKER_DOMAINS "https://*.korvel.example" CACHE STRING "The maker's domains for the content security policy, space separated")
set(KORVEL_UPDATE_MANIFEST_URL "https://storage.korvel.example/korvel-pos-storage/desktop-releases/latest.json" CACHE STRING "Update manifest URL")
set(KORVEL_UPDATE_PUBKEY "" CACHE STRING "Base64 minisign public key that verifies updates")
set(KORVEL_PACKAGE_MAINTAINER "Korvel <support@korvel.example>" CACHE STRING "Maintainer of the .deb package")
set(KORVEL_PACKAGE_HOMEPAGE "https://korvel.example" CACHE STRING "Homepage of the .deb package")
