/*
 * Factory functions make parameters and trees from shared parameter pointers. A tree finds a
 * parameter by address by walking its list.
 */
#include <Platform/AUParameters.h>

AUParameterPtr AUParameterTree::createParameterWithIdentifier(std::string identifier, std::string name,
                                                              AUParameterAddress address, AUValue min, AUValue max,
                                                              AudioUnitParameterUnit unit, AUValue value) {
    return std::make_shared<AUParameter>(std::move(identifier), std::move(name), address, min, max, unit, value);
}

std::shared_ptr<AUParameterTree> AUParameterTree::createTreeWithChildren(std::vector<AUParameterPtr> children) {
    return std::make_shared<AUParameterTree>(std::move(children));
}

// A linear scan, so when addresses repeat, the first parameter in the list wins. Returns null when
// no parameter has the address.
AUParameterPtr AUParameterTree::parameterWithAddress(AUParameterAddress address) const {
    for (const AUParameterPtr& parameter : parameters_)
        if (parameter->address() == address) return parameter;
    return nullptr;
}
