# The manifest signing key pair and the assets made from it. The private key is generated into the
# build tree at configure time and never leaves it (nothing private is committed); the public key
# becomes the application's key asset and the bootstrap manifest is signed with the private key. A
# deployment passes its own assets instead: TAVRIN_MANIFEST_KEY_ASSET and TAVRIN_BOOTSTRAP_MANIFEST.
set(TAVRIN_MANIFEST_SIGNING_KEY ${CMAKE_BINARY_DIR}/manifest_keys/manifest_signing_key.pem CACHE FILEPATH
    "Ed25519 private key (PEM) that signs the bootstrap manifest and the stand-in's manifests; generated when missing")
set(TAVRIN_MANIFEST_KEY_ASSET "" CACHE FILEPATH "Key asset (manifest_pubkeys.json) to ship instead of the generated one")
set(TAVRIN_BOOTSTRAP_MANIFEST "" CACHE FILEPATH "Signed bootstrap manifest to ship instead of the one signed here")

if(NOT EXISTS ${TAVRIN_MANIFEST_SIGNING_KEY})
    find_program(TAVRIN_OPENSSL openssl REQUIRED)
    get_filename_component(key_dir ${TAVRIN_MANIFEST_SIGNING_KEY} DIRECTORY)
    file(MAKE_DIRECTORY ${key_dir})
    execute_process(COMMAND ${TAVRIN_OPENSSL} genpkey -algorithm ed25519 -out ${TAVRIN_MANIFEST_SIGNING_KEY}
        RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "cannot generate the manifest signing key: ${err}")
    endif()
    file(CHMOD ${TAVRIN_MANIFEST_SIGNING_KEY} PERMISSIONS OWNER_READ OWNER_WRITE)
endif()

set(asset_dir ${CMAKE_CURRENT_BINARY_DIR}/generated/assets)
set(key_asset ${asset_dir}/manifest_pubkeys.json)
set(bootstrap_asset ${asset_dir}/manifest/bootstrap_signed_manifest.json)
if(TAVRIN_MANIFEST_KEY_ASSET)
    configure_file(${TAVRIN_MANIFEST_KEY_ASSET} ${key_asset} COPYONLY)
else()
    add_custom_command(OUTPUT ${key_asset}
        COMMAND tavrin_manifest_sign pubkeys ${TAVRIN_MANIFEST_SIGNING_KEY} ${TAVRIN_MANIFEST_KEY_ID} ${key_asset}
        DEPENDS tavrin_manifest_sign ${TAVRIN_MANIFEST_SIGNING_KEY}
        COMMENT "Writing the manifest key asset")
endif()
if(TAVRIN_BOOTSTRAP_MANIFEST)
    configure_file(${TAVRIN_BOOTSTRAP_MANIFEST} ${bootstrap_asset} COPYONLY)
else()
    set(bootstrap_source ${CMAKE_CURRENT_SOURCE_DIR}/assets/manifest/bootstrap_manifest.json)
    add_custom_command(OUTPUT ${bootstrap_asset}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${asset_dir}/manifest
        COMMAND tavrin_manifest_sign sign ${TAVRIN_MANIFEST_SIGNING_KEY} ${TAVRIN_MANIFEST_KEY_ID}
                ${bootstrap_source} ${bootstrap_asset}
        DEPENDS tavrin_manifest_sign ${TAVRIN_MANIFEST_SIGNING_KEY} ${bootstrap_source}
        COMMENT "Signing the bootstrap manifest")
endif()
set_source_files_properties(${key_asset} ${bootstrap_asset} PROPERTIES GENERATED TRUE)
qt_add_resources(tavrin_app tavrin_assets PREFIX "/assets" BASE ${asset_dir}
    FILES ${key_asset} ${bootstrap_asset})
