# Publishes AAR with its POM to the Maven repository layout under REPOSITORY (cmake -P): the
# two files at GROUP/ARTIFACT/VERSION/ARTIFACT-VERSION.{aar,pom}, and maven-metadata.xml of the
# versions there, each file with the .md5, .sha1, .sha256 and .sha512 that resolvers read.

# FILE's checksums beside it, each the digest's hex alone.
function(write_checksums file)
  foreach(algorithm MD5 SHA1 SHA256 SHA512)
    file(${algorithm} ${file} digest)
    string(TOLOWER ${algorithm} extension)
    file(WRITE ${file}.${extension} ${digest})
  endforeach()
endfunction()

string(REPLACE "." "/" group_path ${GROUP})
set(artifact_dir ${REPOSITORY}/${group_path}/${ARTIFACT})
set(version_dir ${artifact_dir}/${VERSION})
file(MAKE_DIRECTORY ${version_dir})
foreach(extension aar pom)
  if(extension STREQUAL "aar")
    set(source ${AAR})
  else()
    set(source ${POM})
  endif()
  set(target ${version_dir}/${ARTIFACT}-${VERSION}.${extension})
  file(COPY_FILE ${source} ${target})
  write_checksums(${target})
endforeach()

# Every version published here: the folders that hold their POM.
file(GLOB poms RELATIVE ${artifact_dir} ${artifact_dir}/*/${ARTIFACT}-*.pom)
set(versions)
foreach(pom IN LISTS poms)
  cmake_path(GET pom PARENT_PATH version)
  if(pom STREQUAL "${version}/${ARTIFACT}-${version}.pom")
    list(APPEND versions ${version})
  endif()
endforeach()
list(SORT versions COMPARE NATURAL)
list(GET versions -1 latest)
set(version_lines)
foreach(version IN LISTS versions)
  string(APPEND version_lines "      <version>${version}</version>\n")
endforeach()
string(TIMESTAMP now "%Y%m%d%H%M%S" UTC)
file(WRITE ${artifact_dir}/maven-metadata.xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<metadata>
  <groupId>${GROUP}</groupId>
  <artifactId>${ARTIFACT}</artifactId>
  <versioning>
    <latest>${latest}</latest>
    <release>${latest}</release>
    <versions>
${version_lines}    </versions>
    <lastUpdated>${now}</lastUpdated>
  </versioning>
</metadata>
")
write_checksums(${artifact_dir}/maven-metadata.xml)
