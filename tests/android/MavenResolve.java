import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import org.apache.maven.repository.internal.MavenRepositorySystemUtils;
import org.apache.maven.wagon.Wagon;
import org.apache.maven.wagon.providers.file.FileWagon;
import org.eclipse.aether.DefaultRepositorySystemSession;
import org.eclipse.aether.RepositorySystem;
import org.eclipse.aether.artifact.Artifact;
import org.eclipse.aether.artifact.DefaultArtifact;
import org.eclipse.aether.collection.CollectRequest;
import org.eclipse.aether.connector.basic.BasicRepositoryConnectorFactory;
import org.eclipse.aether.graph.Dependency;
import org.eclipse.aether.impl.DefaultServiceLocator;
import org.eclipse.aether.repository.LocalRepository;
import org.eclipse.aether.repository.RemoteRepository;
import org.eclipse.aether.repository.RepositoryPolicy;
import org.eclipse.aether.resolution.ArtifactRequest;
import org.eclipse.aether.resolution.ArtifactResult;
import org.eclipse.aether.resolution.DependencyRequest;
import org.eclipse.aether.spi.connector.RepositoryConnectorFactory;
import org.eclipse.aether.spi.connector.transport.TransporterFactory;
import org.eclipse.aether.transport.wagon.WagonConfigurator;
import org.eclipse.aether.transport.wagon.WagonProvider;
import org.eclipse.aether.transport.wagon.WagonTransporterFactory;

/**
 * Resolves the published AAR as a build that declares it would: Maven's own resolver (the
 * jars of Debian's maven, /usr/share/maven/lib) takes GROUP:ARTIFACT:VERSION as a dependency
 * from the file-based repository REPOSITORY, with checksums that must match, into an empty
 * local repository. It reads the POM (which must say packaging aar, and build as a Maven
 * model), resolves the artifact of that type, and checks that it is the AAR that was built.
 *
 * <p>java -cp '/usr/share/maven/lib/*' MavenResolve.java REPOSITORY GROUP:ARTIFACT:VERSION
 * BUILT_AAR LOCAL_REPOSITORY ; exits 1 naming every fault.
 */
public class MavenResolve {
  /** The file: transport only; the build's repository is a folder. */
  public static final class FileWagons implements WagonProvider {
    @Override
    public Wagon lookup(String roleHint) {
      if (!roleHint.equals("file")) {
        throw new IllegalArgumentException("no transport for " + roleHint + ": only file");
      }
      return new FileWagon();
    }

    @Override
    public void release(Wagon wagon) {}
  }

  /** A file transport has nothing to configure. */
  public static final class NoConfiguration implements WagonConfigurator {
    @Override
    public void configure(Wagon wagon, Object configuration) {}
  }

  public static void main(String[] args) throws Exception {
    Path repository = Path.of(args[0]).toAbsolutePath();
    String[] coordinates = args[1].split(":");
    Path built = Path.of(args[2]);
    Path local = Path.of(args[3]).toAbsolutePath();
    List<String> faults = new ArrayList<>();

    DefaultServiceLocator locator = MavenRepositorySystemUtils.newServiceLocator();
    locator.addService(RepositoryConnectorFactory.class, BasicRepositoryConnectorFactory.class);
    locator.addService(TransporterFactory.class, WagonTransporterFactory.class);
    locator.setServices(WagonProvider.class, new FileWagons());
    locator.setServices(WagonConfigurator.class, new NoConfiguration());
    locator.setErrorHandler(new DefaultServiceLocator.ErrorHandler() {
      @Override
      public void serviceCreationFailed(Class<?> type, Class<?> impl, Throwable exception) {
        faults.add("the resolver's service " + impl.getName() + " failed: " + exception);
      }
    });
    RepositorySystem system = locator.getService(RepositorySystem.class);
    DefaultRepositorySystemSession session = MavenRepositorySystemUtils.newSession();
    session.setLocalRepositoryManager(
        system.newLocalRepositoryManager(session, new LocalRepository(local.toFile())));
    session.setChecksumPolicy(RepositoryPolicy.CHECKSUM_POLICY_FAIL);
    RemoteRepository remote =
        new RemoteRepository.Builder("qorv", "default", repository.toUri().toString())
            .setPolicy(new RepositoryPolicy(true, RepositoryPolicy.UPDATE_POLICY_ALWAYS,
                                            RepositoryPolicy.CHECKSUM_POLICY_FAIL))
            .build();
    List<RemoteRepository> repositories = Collections.singletonList(remote);

    Artifact pom = new DefaultArtifact(coordinates[0], coordinates[1], "pom", coordinates[2]);
    ArtifactResult pomResult = system.resolveArtifact(session,
        new ArtifactRequest(pom, repositories, null));
    String pomText = Files.readString(pomResult.getArtifact().getFile().toPath());
    if (!pomText.matches("(?s).*<packaging>aar</packaging>.*")) {
      faults.add("the POM of " + args[1] + " does not say <packaging>aar</packaging>");
    }

    // As a build's dependency: the POM read as a model, then the artifact of its type.
    Artifact aar = new DefaultArtifact(coordinates[0], coordinates[1], "aar", coordinates[2]);
    CollectRequest collect = new CollectRequest(new Dependency(aar, "compile"), repositories);
    List<ArtifactResult> results =
        system.resolveDependencies(session, new DependencyRequest(collect, null))
            .getArtifactResults();
    if (results.size() != 1) {
      faults.add(args[1] + " resolved to " + results.size() + " artifacts, not the AAR alone");
    }
    for (ArtifactResult result : results) {
      Path file = result.getArtifact().getFile().toPath();
      if (!result.getRepository().getId().equals(remote.getId())) {
        faults.add(file + " came from " + result.getRepository() + ", not the build's");
      }
      if (!Arrays.equals(Files.readAllBytes(file), Files.readAllBytes(built))) {
        faults.add(file + " is not the AAR that was built, " + built);
      }
    }
    if (!faults.isEmpty()) {
      faults.forEach(fault -> System.out.println("FAULT: " + fault));
      System.exit(1);
    }
    System.out.println(args[1] + ": the POM (packaging aar) and the AAR resolved from "
                       + repository + " with their checksums, the AAR as built");
  }
}
