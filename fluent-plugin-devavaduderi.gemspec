Gem::Specification.new do |s|
  s.name = "fluent-plugin-devavaduderi"
  s.version = "0.1.0"
  s.summary = "Fluentd output to a local agent over a Unix socket, committed on the agent's acknowledgements"
  s.description = "Output type devavaduderi: formats each buffer chunk into DJSON records in native " \
                  "code (the Devavaduderi extension), sends it as one batch and commits the chunk " \
                  "once the agent has acknowledged every record, else rolls it back for a retry."
  s.authors = ["outqarv developers"]
  s.license = "MIT"
  s.homepage = "https://github.com/outqarv/devavaduderi"
  s.metadata = { "homepage_uri" => s.homepage, "source_code_uri" => s.homepage }
  s.required_ruby_version = ">= 3.1"
  s.files = ["lib/fluent/plugin/out_devavaduderi.rb", *Dir["lib/fluent/plugin/out_devavaduderi/*.rb"], "README.md"]
  s.require_paths = ["lib"]
  s.add_runtime_dependency "Devavaduderi", "~> 0.1.0"
  # Tested on the 1.16 and 1.18 lines (gemfiles/).
  s.add_runtime_dependency "fluentd", ">= 1.16", "< 2"
end
